#include "api/http/http_types.h"

#include <algorithm>

#include "util/ascii.h"

namespace ostrel::api {

Headers::Headers(std::initializer_list<Field> fields) : fields_(fields) {}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string_view name, std::string value) {
  erase(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return util::ascii_iequals(f.first, name); });
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const auto& f : fields_) {
    if (util::ascii_iequals(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (util::ascii_iequals(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

bool Headers::contains(std::string_view name) const { return first(name).has_value(); }

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      fields_.begin(), fields_.end(), [&](const Field& f) { return util::ascii_iequals(f.first, name); }));
}

void Request::set_target(std::string t) {
  target = std::move(t);
  const auto q = target.find('?');
  if (q == std::string::npos) {
    path = target;
    query.clear();
  } else {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
}

Response Response::with_body(unsigned status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::text(unsigned status, std::string body) {
  return with_body(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::json(unsigned status, std::string body) {
  return with_body(status, "application/json", std::move(body));
}

}  // namespace ostrel::api
