#include "data_safety/stored_room.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/loopback_http.h"
#include "support/temp_dir.h"
#include "wizard/wizard.h"

namespace ostrel::test {
namespace fs = std::filesystem;

StoredRoom stock_data_folder(const fs::path& data, int profile_count) {
  StoredRoom room;
  fs::create_directories(data);
  for (int i = 0; i < profile_count; ++i) {
    auto p = wizard::three_wall_room_profile();
    p.name = fmt::format("Room {}", i);
    p.created_at = UtcDateTime{1714558830 + i, 0};
    if (!profile::write_room_profile_file(profile::profile_file_path(data / "profiles", p.id), p))
      throw std::runtime_error("could not write a profile");
    room.profiles.push_back(std::move(p));
  }
  room.item.id = Uuid::new_v4();
  room.item.title = "original";
  room.item.local_path = (data / "media" / "never-shown.jpg").string();
  room.item.added_at = UtcDateTime{1714558830, 0};
  if (!content::save_media_library(data, std::vector<content::ContentItem>{room.item}))
    throw std::runtime_error("could not write the library");
  write_text(data / "config.json", R"({"rest_bind_address": "::1"})");
  return room;
}

RunningRoom start_room(const fs::path& data, const std::string& name, std::chrono::milliseconds timeout) {
  auto process = RuntimeProcess::start(data, {.name = name});
  const auto port = process.port();
  if (!process.wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", port), timeout) ||
      !process.wait_for_log("Runtime started", timeout)) {
    ADD_FAILURE() << "the program did not come up:\n" << process.console();
    return {std::move(process), ""};
  }
  // The update check writes its status file through a temporary file of its own at start-up;
  // the launcher's closed manifest port makes it fail at once, and it logs after the write.
  if (!process.wait_for_log("Native updater check failed", timeout))
    ADD_FAILURE() << "the update check did not end:\n" << process.console();
  const auto settings = nlohmann::json::parse(read_text(data / "config.json"), nullptr, false);
  std::string key = settings.is_object() && settings["api_key"].is_string() ? settings["api_key"] : "";
  return {std::move(process), std::move(key)};
}

std::string item_title(const RunningRoom& room, const content::ContentItem& item) {
  const auto list = http_call(room.process.port(), "GET", "/api/v1/content", room.key);
  if (list.status != 200) return "";
  const auto doc = nlohmann::json::parse(list.body);
  for (const auto& it : doc["items"])
    if (it["id"] == item.id.to_string()) return it["title"];
  ADD_FAILURE() << "item " << item.id.to_string() << " not listed: " << list.body;
  return "";
}

std::string active_profile_id(const RunningRoom& room) {
  const auto active = http_call(room.process.port(), "GET", "/api/v1/profiles/active", room.key);
  if (active.status != 200) return "";
  return nlohmann::json::parse(active.body)["id"];
}

std::vector<fs::path> temporary_files(const fs::path& data, std::optional<int> writer_pid) {
  const std::string own = writer_pid ? ".tmp-" + std::to_string(*writer_pid) + "-" : std::string();
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".tmp") == std::string::npos) continue;
    if (!own.empty() && name.find(own) != std::string::npos) continue;
    out.push_back(it->path());
  }
  return out;
}

}  // namespace ostrel::test
