#include "support/api_handler.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include <nlohmann/json.hpp>

#include "api/http/error.h"

namespace ostrel::test {

api::Response answer_of(api::HandlerResult result) {
  if (!result) return api::render_api_error(result.error());
  return std::move(result->response);
}

std::string envelope(std::string_view code, std::string_view message) {
  return nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

ApiFixture::ApiFixture() {
  auto [tx, rx] = runtime::make_runtime_command_channel();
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

std::vector<runtime::RuntimeCommand> ApiFixture::sent() {
  std::vector<runtime::RuntimeCommand> out;
  while (auto c = inbox.try_recv()) out.push_back(std::move(*c));
  return out;
}

std::optional<api::Response> ApiFixture::answer_behind_writer(
    boost::asio::awaitable<api::HandlerResult> work,
    const std::function<void(runtime::SharedState&)>& in_lock) {
  using namespace std::chrono_literals;
  std::promise<void> locked, release;
  auto release_f = release.get_future().share();
  std::thread writer([&] {
    state.with_write([&](runtime::SharedState& s) {
      locked.set_value();
      release_f.wait_for(30s);
      in_lock(s);
    });
  });
  locked.get_future().wait();

  boost::asio::io_context io;
  std::promise<api::Response> answered;
  std::promise<void> server_free;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr, api::HandlerResult v) {
    answered.set_value(answer_of(std::move(v)));
  });
  boost::asio::post(io, [&] { server_free.set_value(); });
  std::thread server([&] { io.run(); });

  auto answer = answered.get_future();
  EXPECT_EQ(server_free.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout);
  release.set_value();
  const bool came = answer.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(came) << "no answer after the writer was done";
  writer.join();
  if (!came) io.stop();
  server.join();
  if (!came) return std::nullopt;
  return answer.get();
}

}  // namespace ostrel::test
