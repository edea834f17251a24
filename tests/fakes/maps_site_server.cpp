#include "fakes/maps_site_server.h"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ostrel::test {

struct MapsSiteServer::Answers {
  std::mutex mutex;
  FakeAnswer page{404, "not found"};
  FakeAnswer data{404, "not found"};
};

namespace {

nlohmann::json text_or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nullptr; }

nlohmann::json place_array(const FakeMapPlace& p) {
  std::size_t size = 40;
  if (p.other_name) size = 89;
  if (p.other_position) size = 209;
  nlohmann::json a = nlohmann::json::array();
  for (std::size_t i = 0; i < size; ++i) a.push_back(nullptr);
  a[11] = text_or_null(p.name);
  if (p.lat || p.lng) {
    a[9] = nlohmann::json::array({nullptr, nullptr, p.lat ? nlohmann::json(*p.lat) : nullptr,
                                  p.lng ? nlohmann::json(*p.lng) : nullptr});
  }
  if (p.type) a[13] = nlohmann::json::array({*p.type});
  a[39] = text_or_null(p.address);
  if (!p.address_lines.empty()) a[2] = p.address_lines;
  a[18] = text_or_null(p.street);
  if (p.other_name) a[88] = nlohmann::json::array({nullptr, nullptr, nullptr, *p.other_name});
  if (p.other_position) {
    a[208] = nlohmann::json::array(
        {nlohmann::json::array({nullptr, nullptr, p.other_position->first, p.other_position->second})});
  }
  return a;
}

}  // namespace

MapsSiteServer::MapsSiteServer() : answers_(std::make_shared<Answers>()) {
  server_.serve_prefix_fn("/maps/search/", [answers = answers_](const SeenRequest&) {
    std::lock_guard lock(answers->mutex);
    return answers->page;
  });
  server_.serve_prefix_fn("/maps/preview", [answers = answers_](const SeenRequest&) {
    std::lock_guard lock(answers->mutex);
    return answers->data;
  });
}

void MapsSiteServer::set_search_page(FakeAnswer answer) {
  std::lock_guard lock(answers_->mutex);
  answers_->page = std::move(answer);
}

void MapsSiteServer::set_map_data(FakeAnswer answer) {
  std::lock_guard lock(answers_->mutex);
  answers_->data = std::move(answer);
}

std::string MapsSiteServer::page_with_links(const std::vector<std::string>& hrefs) {
  std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\">";
  for (const std::string& href : hrefs) page += fmt::format("<link href=\"{}\" rel=\"preload\">", href);
  return page + "</head><body><div id=\"app\"></div></body></html>";
}

std::string MapsSiteServer::map_data(const std::vector<FakeMapPlace>& places, std::string_view guard) {
  nlohmann::json root = nlohmann::json::array();
  for (int i = 0; i < 64; ++i) root.push_back(nullptr);
  nlohmann::json entries = nlohmann::json::array();
  for (const FakeMapPlace& p : places) entries.push_back(nlohmann::json::array({nullptr, place_array(p)}));
  root.push_back(std::move(entries));
  return std::string(guard) + root.dump();
}

std::string MapsSiteServer::base_url() const { return fmt::format("http://maps.test:{}", server_.port()); }

std::string MapsSiteServer::resolve_override() const {
  return fmt::format("maps.test:{}:127.0.0.1", server_.port());
}

}  // namespace ostrel::test
