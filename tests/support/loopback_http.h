// One HTTP request from a test to the real program's API on loopback, through the program's
// own client (util::HttpClient) with a time-out; redirects are not followed.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/http_client.h"

namespace ostrel::test {

// Client options for calls to the program under test on this machine: local addresses allowed,
// `timeout` for the whole request.
util::HttpClientOptions program_client_options(std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct HttpAnswer {
  unsigned status = 0;  // 0: no answer (connection failed or timed out)
  std::string content_type;
  std::string body;
};

// Sends one request to 127.0.0.1:port, with "Authorization: Bearer <api_key>" unless the key is
// empty. A JSON body goes with "Content-Type: application/json".
HttpAnswer http_call(std::uint16_t port, std::string_view method, std::string_view target,
                     const std::string& api_key, std::optional<std::string> json_body = std::nullopt,
                     std::chrono::seconds timeout = std::chrono::seconds(10));

}  // namespace ostrel::test
