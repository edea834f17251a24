#include "fakes/sketchfab_server.h"

#include <fmt/format.h>

namespace ostrel::test {

namespace {

FileServer make_files(bool tls) {
  if (tls) return FileServer(FileServerTls{{SketchfabServer::kHost}});
  return FileServer();
}

}  // namespace

SketchfabServer::SketchfabServer() : SketchfabServer(false) {}

SketchfabServer::SketchfabServer(bool tls) : files_(make_files(tls)), tls_(tls) {
  files_.serve_prefix_fn("/v3/search", [this](const SeenRequest& seen) {
    std::lock_guard lock(mutex_);
    searches_.push_back(seen);
    return search_answer_;
  });
  files_.serve_fn("/oauth2/token/", [this](const SeenRequest& seen) {
    std::lock_guard lock(mutex_);
    tokens_.push_back(seen);
    return token_answer_;
  });
}

std::string SketchfabServer::api_base() const { return files_.url_at(kHost, "/v3"); }
std::string SketchfabServer::site() const { return files_.url_at(kHost, ""); }

std::vector<std::string> SketchfabServer::resolve_overrides() const {
  return {fmt::format("{}:{}:127.0.0.1", kHost, files_.port())};
}

void SketchfabServer::set_search(nlohmann::json body, unsigned status) {
  set_search_text(body.dump(), status);
}

void SketchfabServer::set_search_text(std::string body, unsigned status) {
  std::lock_guard lock(mutex_);
  search_answer_ = FakeAnswer{status, std::move(body)};
}

std::vector<SeenRequest> SketchfabServer::searches() const {
  std::lock_guard lock(mutex_);
  return searches_;
}

void SketchfabServer::set_model(const std::string& uid, nlohmann::json detail, unsigned status) {
  set_model_text(uid, detail.dump(), status);
}

void SketchfabServer::set_model_text(const std::string& uid, std::string body, unsigned status) {
  files_.serve("/v3/models/" + uid, std::move(body), {.status = status, .content_type = "application/json"});
}

void SketchfabServer::set_download(const std::string& uid, nlohmann::json body, unsigned status) {
  files_.serve("/v3/models/" + uid + "/download", body.dump(),
               {.status = status, .content_type = "application/json"});
}

void SketchfabServer::set_archive(const std::string& name, std::string bytes, ServeOptions options) {
  files_.serve("/archives/" + name, std::move(bytes), std::move(options));
}

std::string SketchfabServer::archive_url(const std::string& name) const {
  return files_.url_at(kHost, "/archives/" + name);
}

void SketchfabServer::add_model(const std::string& uid, const nlohmann::json& extra, std::string glb) {
  nlohmann::json detail = {
      {"uid", uid},
      {"name", "Sketchfab test model"},
      {"isDownloadable", true},
      {"license", {{"label", "CC Attribution"}, {"url", "https://creativecommons.org/licenses/by/4.0/"}}},
      {"viewerUrl", "https://sketchfab.com/3d-models/" + uid},
      {"user", {{"displayName", "Test Creator"}, {"profileUrl", "https://sketchfab.com/test"}}}};
  detail.merge_patch(extra);
  set_model(uid, detail);
  const std::string name = uid + ".glb";
  const std::uint64_t size = glb.size();
  set_archive(name, std::move(glb));
  set_download(uid, {{"glb", {{"url", archive_url(name)}, {"size", size}}}});
}

void SketchfabServer::set_token(nlohmann::json body, unsigned status) { set_token_text(body.dump(), status); }

void SketchfabServer::set_token_text(std::string body, unsigned status) {
  std::lock_guard lock(mutex_);
  token_answer_ = FakeAnswer{status, std::move(body)};
}

std::vector<SeenRequest> SketchfabServer::token_requests() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

std::optional<SeenRequest> SketchfabServer::last_api_request(const std::string& path) const {
  return files_.last_request(path);
}

}  // namespace ostrel::test
