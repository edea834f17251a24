#include "fakes/intuiface_cloud.h"

#include <condition_variable>
#include <map>
#include <set>

#include "util/ascii.h"
#include "util/percent.h"

namespace ostrel::test {

namespace {

constexpr const char* kHost = "api.intuiface.com";
constexpr const char* kBasePath = "/sharedeploy/v2";
constexpr const char* kPictureHost = "cdn.intuiface.test";

std::vector<std::pair<std::string, std::string>> header_fields(const std::string& head) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto colon = line.find(':');
    if (colon != std::string::npos)
      out.emplace_back(util::ascii_lower(line.substr(0, colon)),
                       std::string(util::trim_blanks(line.substr(colon + 1))));
    at = end;
  }
  return out;
}

}  // namespace

struct IntuifaceCloudFake::State {
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string> held;
  std::map<std::string, std::vector<FakeAnswer>> scripts;
  std::map<std::string, std::size_t> attempts;
  std::vector<Request> requests;
};

std::optional<std::string> IntuifaceCloudFake::Request::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

IntuifaceCloudFake::IntuifaceCloudFake()
    : state_(std::make_shared<State>()), server_(FileServerTls{{kHost, kPictureHost}}) {
  server_.serve_prefix_fn(kBasePath, [state = state_](const SeenRequest& seen) {
    Request r;
    r.method = seen.method;
    const std::string target = seen.target.substr(std::string(kBasePath).size());
    const auto question = target.find('?');
    r.path = target.substr(0, question);
    if (question != std::string::npos) {
      r.raw_query = target.substr(question + 1);
      r.query = util::query_pairs(r.raw_query);
    }
    r.headers = header_fields(seen.head);
    std::unique_lock lock(state->mutex);
    state->requests.push_back(r);
    state->released.wait(lock, [&] { return !state->held.contains(r.path); });
    const auto it = state->scripts.find(r.path);
    if (it == state->scripts.end() || it->second.empty())
      return FakeAnswer{404, R"({"error":"no such path"})"};
    const std::size_t n = state->attempts[r.path]++;
    return it->second[std::min(n, it->second.size() - 1)];
  });
}

void IntuifaceCloudFake::script(const std::string& path, std::vector<FakeAnswer> answers) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[path] = std::move(answers);
  state_->attempts[path] = 0;
}

IntuifaceCloudFake::~IntuifaceCloudFake() { release(); }

void IntuifaceCloudFake::hold(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->held.insert(path);
}

void IntuifaceCloudFake::release() {
  {
    std::lock_guard lock(state_->mutex);
    state_->held.clear();
  }
  state_->released.notify_all();
}

void IntuifaceCloudFake::picture(const std::string& path, std::function<FakeAnswer(const Request&)> answer) {
  server_.serve_fn(path, [state = state_, answer = std::move(answer)](const SeenRequest& seen) {
    Request r;
    r.method = seen.method;
    r.path = seen.target.substr(0, seen.target.find('?'));
    r.headers = header_fields(seen.head);
    {
      std::lock_guard lock(state->mutex);
      state->requests.push_back(r);
    }
    return answer(r);
  });
}

std::string IntuifaceCloudFake::picture_url(const std::string& path, bool api_host) const {
  return server_.url_at(api_host ? kHost : kPictureHost, path);
}

std::string IntuifaceCloudFake::base_url() const { return server_.url_at(kHost, kBasePath); }
std::string IntuifaceCloudFake::ca_file() const { return server_.ca_file().string(); }
std::vector<std::string> IntuifaceCloudFake::resolve_overrides() const { return server_.resolve_overrides(); }

std::vector<IntuifaceCloudFake::Request> IntuifaceCloudFake::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace ostrel::test
