// Calling control-API handlers directly in tests: a context with a command channel and a
// fresh shared state, requests built for it, awaitable handlers run to their end.
//
//   ostrel::test::ApiFixture f;
//   auto r = f.request("POST", "/api/v1/view/yaw", R"({"degrees":5})");
//   const api::Response res = answer_of(run_sync(set_yaw(r)));
//   EXPECT_EQ(f.sent().size(), 1u);
#pragma once
#include "api/http/coro.h"  // first: the coroutine warning setting of the API

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "api/http/context.h"
#include "api/http/router.h"
#include "runtime/shared_state.h"

namespace ostrel::test {

// Runs the awaitable on an io_context of its own until it is done; an exception is rethrown.
template <class T>
T run_sync(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// The response a handler's result becomes: its reply, or the rendered error.
api::Response answer_of(api::HandlerResult result);

// The API's error body for a code and a message.
std::string envelope(std::string_view code, std::string_view message);

// ASCII upper case (UUIDs and other ids in their upper-case form).
std::string upper(std::string s);

using AsyncHandler = boost::asio::awaitable<api::HandlerResult> (*)(api::ApiRequest&);

struct ApiFixture {
  runtime::SharedStateHandle state = runtime::SharedStateHandle::make();
  runtime::RuntimeCommandReceiver inbox;
  api::ApiContext context;

  ApiFixture();

  // A request to this context; an empty content type adds no header.
  api::ApiRequest request(std::string method, std::string target, std::string body = {},
                          std::string content_type = "application/json");
  // Builds the request, runs the handler to its end and gives its answer.
  api::Response call(AsyncHandler handler, std::string method, std::string target, std::string body = {},
                     std::string content_type = "application/json");
  // The commands sent so far, in order.
  std::vector<runtime::RuntimeCommand> sent();

  // Runs `work` on a server thread of its own while another thread holds the shared state's
  // write lock, then lets that writer run `in_lock` and finish. Checks that the server thread
  // keeps serving other work meanwhile and that the answer waits for the writer; nullopt when
  // no answer came after the writer was done.
  std::optional<api::Response> answer_behind_writer(
      boost::asio::awaitable<api::HandlerResult> work,
      const std::function<void(runtime::SharedState&)>& in_lock);
};

}  // namespace ostrel::test
