#include "support/loopback_http.h"

#include <utility>

#include <fmt/format.h>

#include "util/http_client.h"

namespace ostrel::test {

HttpAnswer http_call(std::uint16_t port, std::string_view method, std::string_view target,
                     const std::string& api_key, std::optional<std::string> json_body,
                     std::chrono::seconds timeout) {
  util::HttpClientOptions options;
  options.timeout = timeout;
  options.allow_local_addresses = true;  // the program under test, on this machine
  const util::HttpClient client(options);
  util::HttpRequest request;
  request.method = std::string(method);
  request.url = fmt::format("http://127.0.0.1:{}{}", port, target);
  request.follow_redirects = false;
  if (!api_key.empty()) request.headers.emplace_back("Authorization", "Bearer " + api_key);
  if (json_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(json_body);
  }
  auto response = client.send(request);
  if (!response) return {};
  HttpAnswer out;
  out.status = static_cast<unsigned>(response->status);
  out.content_type = response->header("content-type").value_or("");
  out.body = std::move(response->body);
  return out;
}

}  // namespace ostrel::test
