// The parser settings and head conversion shared by the server's connections and the
// whole-buffer reader. Includes Beast: only the server's transport files use it.
#pragma once
#include <boost/beast/http.hpp>

#include "api/http/request_reader.h"

namespace ostrel::api::detail {

template <class Body>
void configure_request_parser(boost::beast::http::request_parser<Body>& parser) {
  parser.header_limit(static_cast<std::uint32_t>(max_request_head_bytes));
  parser.body_limit(boost::none);  // the route's limit is counted by the body reader
  parser.eager(false);
}

template <class Fields>
void fill_request_head(Request& out, const boost::beast::http::request_header<Fields>& head) {
  out.method = std::string(head.method_string());
  set_request_target(out, std::string_view(head.target().data(), head.target().size()));
  for (const auto& field : head) {
    out.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
}

}  // namespace ostrel::api::detail
