// A fake of the Sketchfab service on the file server: the Data API below "/v3" (search, model
// detail, download links), GLB archives below "/archives" with or without a length, and the OAuth
// token endpoint. Every answer can be set with its status; the search requests (query and
// Authorization) and the token requests (the form body) are recorded. Over TLS it serves the host
// name "sketchfab.test" with a throwaway authority.
//
//   ostrel::test::SketchfabServer fake;
//   fake.add_model("abc", {{"name", "Chair"}, ...});    // detail, download links and archive
//   settings: sketchfab_api_url = fake.api_base(), sketchfab_site_url = fake.site()
//   client options: resolve_overrides = fake.resolve_overrides() (+ ca_file in TLS mode)
#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/file_server.h"

namespace ostrel::test {

class SketchfabServer {
 public:
  static constexpr const char* kHost = "sketchfab.test";

  SketchfabServer();
  explicit SketchfabServer(bool tls);

  // "http(s)://sketchfab.test:{port}/v3" and "http(s)://sketchfab.test:{port}".
  std::string api_base() const;
  std::string site() const;
  // The override that sends "sketchfab.test" to the fake; the authority's PEM file in TLS mode.
  std::vector<std::string> resolve_overrides() const;
  const std::filesystem::path& ca_file() const { return files_.ca_file(); }

  // The search answer, whatever the query.
  void set_search(nlohmann::json body, unsigned status = 200);
  void set_search_text(std::string body, unsigned status = 200);
  // Every search request so far: its target (path and query) and Authorization.
  std::vector<SeenRequest> searches() const;

  // The detail document of a model.
  void set_model(const std::string& uid, nlohmann::json detail, unsigned status = 200);
  void set_model_text(const std::string& uid, std::string body, unsigned status = 200);
  // The download-links answer of a model.
  void set_download(const std::string& uid, nlohmann::json body, unsigned status = 200);
  // An archive at archive_url(name), sent with or without Content-Length.
  void set_archive(const std::string& name, std::string bytes, ServeOptions options = {});
  std::string archive_url(const std::string& name) const;
  // A downloadable, free CC-BY model: its detail (with `extra` merged over it), download links
  // pointing at an archive of `glb` bytes.
  void add_model(const std::string& uid, const nlohmann::json& extra, std::string glb);

  // The token endpoint's answer, and every form body it received.
  void set_token(nlohmann::json body, unsigned status = 200);
  void set_token_text(std::string body, unsigned status = 200);
  std::vector<SeenRequest> token_requests() const;

  // The last request of an API path ("/v3/models/abc"), when there was one.
  std::optional<SeenRequest> last_api_request(const std::string& path) const;
  FileServer& files() { return files_; }

 private:
  FileServer files_;
  bool tls_ = false;
  mutable std::mutex mutex_;
  FakeAnswer search_answer_{200, R"({"results":[]})"};
  FakeAnswer token_answer_{200, R"({"access_token":"oauth-access"})"};
  std::vector<SeenRequest> searches_;
  std::vector<SeenRequest> tokens_;
};

}  // namespace ostrel::test
