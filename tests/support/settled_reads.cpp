#include "support/settled_reads.h"

#include "api/playback/playback.h"
#include "support/runtime_process.h"

namespace ostrel::test {

namespace {

bool is_busy(const nlohmann::json& part) { return part.is_object() && part.contains("busy"); }

}  // namespace

HttpAnswer settled_playback_state(std::uint16_t port, const std::string& api_key,
                                  std::chrono::milliseconds timeout) {
  static const std::string placeholder = api::playback_state_response_text(api::busy_playback_state());
  HttpAnswer answer;
  wait_until(
      [&] {
        answer =
            http_call(port, "GET", "/api/v1/playback/state", api_key, std::nullopt, std::chrono::seconds(30));
        return answer.status != 200 || answer.body != placeholder;
      },
      timeout);
  return answer;
}

nlohmann::json settled_worker_status(std::uint16_t port, const std::string& api_key,
                                     std::chrono::milliseconds timeout) {
  nlohmann::json status = nlohmann::json::object();
  wait_until(
      [&] {
        const auto snapshot = nlohmann::json::parse(http_call(port, "GET", "/api/v1/debug/runtime-snapshot",
                                                              api_key, std::nullopt, std::chrono::seconds(30))
                                                        .body,
                                                    nullptr, false);
        if (!snapshot.is_object()) return false;
        const auto video = snapshot.value("video", nlohmann::json());
        if (video.is_null()) return true;  // no worker: no status to wait for
        if (!video.is_object() || is_busy(video)) return false;
        const auto part = video.value("status", nlohmann::json());
        if (!part.is_object() || is_busy(part)) return false;
        status = part;
        return true;
      },
      timeout);
  return status;
}

}  // namespace ostrel::test
