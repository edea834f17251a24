// One lock guards the journal and is held only for short copies and updates. An event's log
// line is written while it is held (the logger never calls back in). The file is serialised
// and written outside it, under a second lock so that two mirrors never share the temporary
// file; each writes a complete snapshot of its own.
#include "diagnostics/diagnostics.h"

#include <chrono>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fs.h"
#include "util/log.h"

namespace ostrel::diagnostics {
namespace fs = std::filesystem;

namespace {

struct Journal {
  std::mutex mutex;
  std::optional<fs::path> heartbeat_file;
  std::uint64_t next_seq = 0;
  std::deque<DiagnosticEvent> events;  // oldest first
  std::map<std::string, std::uint64_t> heartbeats;
  std::function<std::uint64_t()> clock;  // test override
};

Journal& journal() {
  // Never destroyed: threads may record while the process exits.
  static Journal* j = new Journal();
  return *j;
}

std::mutex& file_write_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::uint64_t system_now_ms() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Under the journal lock.
std::uint64_t now_ms_locked(const Journal& j) { return j.clock ? j.clock() : system_now_ms(); }

nlohmann::ordered_json event_json(const DiagnosticEvent& e) {
  nlohmann::ordered_json o;
  o["seq"] = e.seq;
  o["ts_ms"] = e.ts_ms;
  o["component"] = e.component;
  o["event"] = e.event;
  o["details"] = e.details;
  return o;
}

std::string dump_safely(const nlohmann::ordered_json& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void record_diagnostic_event(std::string_view component, std::string_view event, nlohmann::json details) {
  Journal& j = journal();
  bool has_file = false;
  {
    std::lock_guard lk(j.mutex);
    DiagnosticEvent e;
    e.seq = j.next_seq;
    if (j.next_seq != std::numeric_limits<std::uint64_t>::max()) ++j.next_seq;
    if (j.events.size() >= kMaxEvents) j.events.pop_front();
    e.ts_ms = now_ms_locked(j);
    e.component = std::string(component);
    e.event = std::string(event);
    e.details = std::move(details);
    if (log::enabled(log::Level::Info, "ostrel_runtime::diagnostics")) {
      log::info("ostrel_runtime::diagnostics", "diag seq={} component={} event={} details={}", e.seq,
                e.component, e.event,
                e.details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    j.events.push_back(std::move(e));
    has_file = j.heartbeat_file.has_value();
  }
  if (has_file) write_heartbeat_file();
}

void record_heartbeat(std::string_view name) {
  Journal& j = journal();
  {
    std::lock_guard lk(j.mutex);
    j.heartbeats[std::string(name)] = now_ms_locked(j);
  }
  write_heartbeat_file();
}

std::string heartbeat_file_text(const DiagnosticsSnapshot& snapshot) {
  nlohmann::ordered_json root;
  root["now_ms"] = snapshot.now_ms;
  root["heartbeats"] = nlohmann::ordered_json::object();
  for (const auto& [name, ms] : snapshot.heartbeats) root["heartbeats"][name] = ms;
  root["events"] = nlohmann::ordered_json::array();
  std::size_t n = 0;
  for (auto it = snapshot.events.rbegin(); it != snapshot.events.rend() && n < kMaxFileEvents; ++it, ++n)
    root["events"].push_back(event_json(*it));
  return dump_safely(root, 2);
}

void write_heartbeat_file() {
  Journal& j = journal();
  fs::path target;
  DiagnosticsSnapshot copy;
  {
    std::lock_guard lk(j.mutex);
    if (!j.heartbeat_file) return;
    target = *j.heartbeat_file;
    copy.now_ms = now_ms_locked(j);
    copy.heartbeats = j.heartbeats;
    const std::size_t take = std::min(j.events.size(), kMaxFileEvents);
    copy.events.assign(j.events.end() - static_cast<std::ptrdiff_t>(take), j.events.end());
  }
  const std::string text = heartbeat_file_text(copy);
  // Replaced whole (temporary file, then rename), so a reader never sees half a file.
  std::lock_guard wlk(file_write_mutex());
  // A failing write is said once, and again only after a write has succeeded in between.
  static bool failing = false;
  if (auto written = platform::write_file_atomic(target, text); !written) {
    if (!failing)
      log::warn("ostrel_runtime::diagnostics", "Heartbeat file {} could not be written: {}", target.string(),
                written.error());
    failing = true;
  } else {
    failing = false;
  }
}

void init_heartbeat_file(const fs::path& logs_dir) {
  const fs::path file = logs_dir / "runtime-heartbeat.json";
  std::error_code ec;
  (void)platform::create_owner_only_directories(file.parent_path());
  {
    Journal& j = journal();
    std::lock_guard lk(j.mutex);
    j.heartbeat_file = file;
  }
  record_diagnostic_event("diagnostics", "heartbeat_file_ready", nlohmann::json{{"path", file.string()}});
  write_heartbeat_file();
}

DiagnosticsSnapshot diagnostics_snapshot() {
  Journal& j = journal();
  std::lock_guard lk(j.mutex);
  DiagnosticsSnapshot s;
  s.now_ms = now_ms_locked(j);
  s.heartbeats = j.heartbeats;
  s.events.assign(j.events.begin(), j.events.end());
  return s;
}

nlohmann::ordered_json snapshot_to_json(const DiagnosticsSnapshot& snapshot) {
  nlohmann::ordered_json root;
  root["now_ms"] = snapshot.now_ms;
  root["heartbeats"] = nlohmann::ordered_json::object();
  for (const auto& [name, ms] : snapshot.heartbeats) root["heartbeats"][name] = ms;
  root["events"] = nlohmann::ordered_json::array();
  for (const auto& e : snapshot.events) root["events"].push_back(event_json(e));
  return root;
}

[[noreturn]] void run_diagnostics_heartbeat() {
  for (;;) {
    record_heartbeat("process");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void set_clock_for_testing(std::function<std::uint64_t()> now_ms) {
  Journal& j = journal();
  std::lock_guard lk(j.mutex);
  j.clock = std::move(now_ms);
}

void reset_for_testing() {
  Journal& j = journal();
  std::lock_guard lk(j.mutex);
  j.heartbeat_file.reset();
  j.next_seq = 0;
  j.events.clear();
  j.heartbeats.clear();
}

}  // namespace ostrel::diagnostics
