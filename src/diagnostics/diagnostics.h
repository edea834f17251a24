// The process-wide diagnostics journal: a ring of the newest 512 structured events and a table
// of named heartbeats (when each long-running loop was last seen turning), mirrored at every
// change into logs/runtime-heartbeat.json. Every call may be made from any thread; none fails.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::diagnostics {

inline constexpr std::size_t kMaxEvents = 512;     // kept in memory
inline constexpr std::size_t kMaxFileEvents = 32;  // written to the heartbeat file

struct DiagnosticEvent {
  std::uint64_t seq = 0;
  std::uint64_t ts_ms = 0;  // Unix milliseconds
  std::string component;    // e.g. "video.worker", "projection_mapping"
  std::string event;        // snake_case, e.g. "thread_started"
  nlohmann::json details;   // any JSON value, as given
};

struct DiagnosticsSnapshot {
  std::uint64_t now_ms = 0;
  std::map<std::string, std::uint64_t> heartbeats;  // name -> last-seen Unix ms, byte order
  std::vector<DiagnosticEvent> events;              // every retained event, oldest first
};

// Called from any thread. Appends one event (logged as INFO "diag seq=.. component=.. event=..
// details=..", target ostrel_runtime::diagnostics) and mirrors the journal to the file.
void record_diagnostic_event(std::string_view component, std::string_view event, nlohmann::json details);

// Called from any thread. Sets the named heartbeat to now and mirrors the journal to the file.
void record_heartbeat(std::string_view name);

// Called from any thread. Rewrites the heartbeat file whole (nothing while no file is set).
void write_heartbeat_file();

// Start-up: the heartbeat file becomes <logs_dir>/runtime-heartbeat.json, the event
// "diagnostics"/"heartbeat_file_ready" is recorded and the file written.
void init_heartbeat_file(const std::filesystem::path& logs_dir);

// Called from any thread. Copies of the journal's content.
DiagnosticsSnapshot diagnostics_snapshot();

// The snapshot as the debug endpoint embeds it: {"now_ms", "heartbeats", "events"} with the
// events oldest first, each {"seq", "ts_ms", "component", "event", "details"}.
nlohmann::ordered_json snapshot_to_json(const DiagnosticsSnapshot& snapshot);

// The text of the heartbeat file for a snapshot: the newest 32 events, newest first, two-space
// indent, no trailing line feed.
std::string heartbeat_file_text(const DiagnosticsSnapshot& snapshot);

// Body of the thread "ostrel-diagnostics-heartbeat": the heartbeat "process" once a second,
// for ever.
[[noreturn]] void run_diagnostics_heartbeat();

// ---- Test support ----------------------------------------------------------------------------

// Replaces the wall clock (Unix milliseconds); an empty function restores the system clock.
void set_clock_for_testing(std::function<std::uint64_t()> now_ms);
// Empties the journal and forgets the heartbeat file.
void reset_for_testing();

}  // namespace ostrel::diagnostics
