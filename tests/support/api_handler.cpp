#include "support/api_handler.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "api/error.h"

namespace ostrel::test {

api::Response answer_of(api::HandlerResult result) {
  if (!result) return api::render_api_error(result.error());
  return std::move(result->response);
}

std::string envelope(std::string_view code, std::string_view message) {
  return nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

ApiFixture::ApiFixture() {
  auto [tx, rx] = app::make_runtime_command_channel();
  inbox = std::move(rx);
  context.commands = std::move(tx);
  context.state = state;
}

api::ApiRequest ApiFixture::request(std::string method, std::string target, std::string body,
                                    std::string content_type) {
  api::ApiRequest r;
  r.method = std::move(method);
  r.set_target(std::move(target));
  r.context = &context;
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.add("content-type", std::move(content_type));
  return r;
}

api::Response ApiFixture::call(AsyncHandler handler, std::string method, std::string target, std::string body,
                               std::string content_type) {
  auto r = request(std::move(method), std::move(target), std::move(body), std::move(content_type));
  return answer_of(run_sync(handler(r)));
}

std::vector<app::RuntimeCommand> ApiFixture::sent() {
  std::vector<app::RuntimeCommand> out;
  while (auto c = inbox.try_recv()) out.push_back(std::move(*c));
  return out;
}

}  // namespace ostrel::test
