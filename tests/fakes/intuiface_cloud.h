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
  // The path's answers, one per request in turn; the last one answers every later request.
  void script(const std::string& path, std::vector<FakeAnswer> answers);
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
