// A loopback fake of the Intuiface cloud API over https (the test authority's certificate for
// its real host name): each path answers its requests from a script, one answer per attempt
// (the last one repeats), and every request is kept with its query pairs and header fields.
//
//   ostrel::test::IntuifaceCloudFake cloud;
//   cloud.script("/players", {{500, "down"}, {200, R"([{"id":"p1"}])"}});
//   config.intuiface_api_base_url = cloud.base_url();
//   config.test_ca_file = cloud.ca_file(); config.test_resolve_overrides = cloud.resolve_overrides();
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/file_server.h"

namespace ostrel::test {

class IntuifaceCloudFake {
 public:
  struct Request {
    std::string method;
    std::string path;  // below the base path, without the query: "/players"
    std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
    std::string raw_query;                                     // as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::optional<std::string> header(const std::string& lower_name) const;
  };

  IntuifaceCloudFake();
  ~IntuifaceCloudFake();  // releases held requests first, so the server can stop
  // The path's answers, one per request in turn; the last one answers every later request.
  void script(const std::string& path, std::vector<FakeAnswer> answers);
  // Requests of the path wait (after they are recorded) until release(): a slow cloud.
  void hold(const std::string& path);
  void release();
  // A picture path outside the API, answered by a function of each request; recorded beside
  // the API's requests with its whole path.
  void picture(const std::string& path, std::function<FakeAnswer(const Request&)> answer);
  // The picture's address on the cloud API's own host, or on a second host of the same server
  // ("cdn.intuiface.test", in the certificate and the resolve overrides too).
  std::string picture_url(const std::string& path, bool api_host = true) const;
  // "https://api.intuiface.com:{port}/sharedeploy/v2".
  std::string base_url() const;
  std::string ca_file() const;
  std::vector<std::string> resolve_overrides() const;
  std::vector<Request> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  FileServer server_;
};

}  // namespace ostrel::test
