// Steps, in order: 1 command line, 2 single-instance guard, 3-4 data folder, 5-6 settings,
// 7-9 logging and the panic hook, 12 run mode, 14 the shared state, 15 command channel, 17
// hotkey, 18 tool bootstrap, 20 control server, 19 the firewall rule while it already answers,
// 21 its line, then beside its first answers 10-11 diagnostics and its heartbeat, 16 the updater
// and 13 the temporary folder's sweep, and 22 profile choice and run loop.
#include "main/startup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "app/run_loops.h"
#include "app/shutdown.h"
#include "app/wizard_hotkey.h"
#include "config/config.h"
#include "config/data_folder.h"
#include "content/content.h"
#include "diagnostics/diagnostics.h"
#include "main/firewall.h"
#include "main/log_target.h"
#include "main/logging.h"
#include "main/profile_choice.h"
#include "main/safe_mode.h"
#include "main/settings.h"
#include "media_pipeline/media_pipeline.h"
#include "operator/operator_ui.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/gui_window.h"
#include "platform/instance_lock.h"
#include "platform/open_files.h"
#include "platform/process.h"
#include "platform/process_exit.h"
#include "platform/session_bus.h"
#include "platform/signals.h"
#include "platform/socket_relay.h"
#include "platform/thread.h"
#include "platform/user_dirs.h"
#include "playlist/playlist.h"
#include "profile/profile.h"
#include "runtime/media_ingest.h"
#include "runtime/runtime_command.h"
#include "runtime/shared_state.h"
#include "runtime/status_push.h"
#include "runtime/stop_request.h"
#include "streetview/streetview.h"
#include "tool_args/media_input.h"
#include "tool_downloader/tool_downloader.h"
#include "updater/updater.h"
#include "util/http_client.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/text.h"
#include "util/version.h"

namespace ostrel::runtime {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAppTarget = "ostrel_runtime::app";
// The machine-wide guard, the per-user lock file and the lock file inside the data folder.
constexpr const char* kInstanceGuardName = "OstrelVuriduzevIrezeza";
constexpr const char* kInstanceLockName = "OstrelVuriduzevIrezeza.lock";
constexpr const char* kDataFolderLockName = "runtime.lock";
constexpr const char* kAbandonedWarning = "Warning: acquired abandoned mutex from crashed instance";
constexpr auto kTempMaxAge = std::chrono::seconds(86400);
// The longest wait for the control server at shutdown, within the 10 s watchdog.
constexpr auto kApiStopLimit = std::chrono::seconds(3);

void write_stderr_line(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Where each helper tool was found at start-up; ffprobe is the one beside ffmpeg.
void log_tools_found(const runtime::ToolPaths& tools) {
  if (tools.ytdlp) log::info(kAppTarget, "yt-dlp found at {}", tools.ytdlp->string());
  if (tools.ffmpeg) {
    log::info(kAppTarget, "ffmpeg found at {}", tools.ffmpeg->string());
    const fs::path probe = tool_args::ffprobe_path_for(*tools.ffmpeg);
    std::error_code ec;
    if (fs::is_regular_file(probe, ec)) log::info(kAppTarget, "ffprobe found at {}", probe.string());
  }
}

// The tool bootstrap's callbacks (on its thread): later work finds the new tool in the state.
void on_ytdlp_ready(const runtime::SharedStateHandle& state, const fs::path& path) {
  log::info(kTarget, "yt-dlp auto-download complete: {}", path.string());
  state.with_write([&](runtime::SharedState& s) { s.tools.ytdlp = path; });
}

void on_ffmpeg_ready(const runtime::SharedStateHandle& state, const fs::path& path) {
  log::info(kTarget, "ffmpeg auto-download complete: {}", path.string());
  state.with_write([&](runtime::SharedState& s) { s.tools.ffmpeg = path; });
  const fs::path probe = tool_args::ffprobe_path_for(path);
  std::error_code ec;
  if (fs::exists(probe, ec)) log::info(kTarget, "ffprobe also available at {}", probe.string());
}

enum class GuardOutcome { Refused, Held, HeldAfterCrashReport };

// Step 2. Refused when another instance runs; the crash report is the abandoned-guard warning.
GuardOutcome acquire_single_instance() {
  platform::InstanceGuardNames names{kInstanceGuardName, kInstanceLockName, std::nullopt};
  // Test-only: a guard and a lock folder of the test's own, so that tests can run side by side.
  if (auto n = platform::get_env("OSTREL_INSTANCE_NAME"); n && !n->empty()) names.machine = *n;
  if (auto d = platform::get_env("OSTREL_INSTANCE_LOCK_DIR"); d && !d->empty()) names.user_dir = fs::path(*d);
  switch (platform::acquire_instance_lock(names)) {
    case platform::InstanceLockResult::Acquired:
      return GuardOutcome::Held;
    case platform::InstanceLockResult::AcquiredAbandoned:
      write_stderr_line(kAbandonedWarning);
      return GuardOutcome::HeldAfterCrashReport;
    case platform::InstanceLockResult::HeldByOther:
      write_stderr_line("Another instance is already running");
      return GuardOutcome::Refused;
    case platform::InstanceLockResult::Unavailable:
      write_stderr_line("Failed to create mutex — continuing without single-instance check");
      return GuardOutcome::Held;
    case platform::InstanceLockResult::WaitFailed:
      return GuardOutcome::Held;
  }
  return GuardOutcome::Held;
}

// One process per data folder, whatever user, session or machine it runs on: the guard above
// only reaches this machine's processes (and only those of one network namespace). Taken before
// anything in the folder is touched. False when another process holds the folder.
bool lock_data_folder(const fs::path& data_dir, bool abandoned_reported) {
  // The folder itself is needed for its lock file (created owner-only, as the next step would);
  // its subfolders follow in the next step.
  if (!data_dir.empty()) (void)platform::create_owner_only_directories(data_dir);
  const fs::path file = data_dir / kDataFolderLockName;
  const platform::FolderLock lock = platform::acquire_folder_lock(file);
  switch (lock.result) {
    case platform::FolderLockResult::Acquired:
      return true;
    case platform::FolderLockResult::AcquiredAbandoned:
      if (!abandoned_reported) write_stderr_line(kAbandonedWarning);
      return true;
    case platform::FolderLockResult::HeldByOther:
      write_stderr_line(
          fmt::format("Another instance is already using the data folder {}", data_dir.string()).c_str());
      return false;
    case platform::FolderLockResult::Unavailable:
      // A folder that cannot hold the file fails the next step with its own error.
      write_stderr_line(
          fmt::format("Warning: could not lock the data folder ({}: {}) — continuing without the "
                      "one-process check",
                      file.string(), lock.error)
              .c_str());
      return true;
  }
  return true;
}

std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& text) {
  if (is_blank(text)) return std::nullopt;
  const auto first = text->find_first_not_of(" \t\r\n\v\f");
  const auto last = text->find_last_not_of(" \t\r\n\v\f");
  return text->substr(first, last - first + 1);
}

// A named background thread whose handle is let go at once; it ends with the process.
template <class Fn>
void start_detached(std::string name, Fn&& fn) {
  spawn_thread(std::move(name), std::forward<Fn>(fn)).detach();
}

// Steps 4-6: the data folder, the settings file and its completion. `stored_bind_address` is
// the address as the file had it, before start-up widened it.
struct LoadedSettings {
  config::Config config;
  std::string stored_bind_address;
  std::optional<std::string> token_warning;
};

expected<LoadedSettings, StartupError> load_settings(const config::CliArgs& cli,
                                                     const config::DataPaths& paths) {
  // Subfolders; the temporary ones emptied.
  if (auto ok = config::prepare_data_folder(paths); !ok)
    return unexpected(
        StartupError{"Failed to prepare the data folder " + paths.data_dir.string(), {ok.error()}});

  // Connections, files and child processes share the descriptor limit: take all the system
  // allows this process before anything opens.
  (void)platform::raise_open_file_limit();

  // Settings file.
  auto parsed = config::parse_config(paths.config_file);
  if (!parsed)
    return unexpected(
        StartupError{"Failed to read settings from " + paths.config_file.string(), {parsed.error()}});
  LoadedSettings loaded{std::move(parsed->config), {}, std::nullopt};

  // Completion, then the running process's own adjustments.
  loaded.stored_bind_address = loaded.config.rest_bind_address;
  if (auto ok = complete_startup_settings(loaded.config, parsed->file_existed, parsed->has_api_key_member,
                                          paths.config_file, cli.port);
      !ok)
    return unexpected(StartupError{"Failed to save settings to " + paths.config_file.string(), {ok.error()}});
  loaded.token_warning = export_sketchfab_token(loaded.config);
  return loaded;
}

// Steps 7-9: the log file, the logger and the panic hook, then the lines about the settings
// that start-up holds back until the log exists.
void start_logging(const config::DataPaths& paths, const LoadedSettings& settings) {
  const config::Config& config = settings.config;
  LogFile log_file = prepare_log_folder(paths.logs_dir, config.log_max_files);
  init_logger(log_file, config.log_level, config.log_max_size_mb, config.log_max_files);
  log::info(kTarget, "Runtime log file: {}", log_file.path.string());
  install_panic_hook();
  log::info(kTarget, "Ostrel Vuriduzev Irezeza v{}", runtime_version());
  if (settings.token_warning) log::warn(kTarget, "{}", *settings.token_warning);
  // Before any thread could be saving: what is found now was left by a run that ended mid-save.
  for (const fs::path& file : remove_leftover_temp_files(paths))
    log::info(kTarget, "Removed temporary file left by an interrupted save: {}", file.string());
  if (settings.stored_bind_address != config.rest_bind_address)
    log::info(kTarget,
              "rest_bind_address {} was widened to {} so phones and tablets on the network can connect; "
              "callers other than this machine still need the API key",
              settings.stored_bind_address, config.rest_bind_address);
  if (config.allow_private_network_without_key)
    log::warn(kTarget,
              "allow_private_network_without_key is on: any device on a private network (10/8, 172.16/12, "
              "192.168/16, link-local, fc00::/7) can control this runtime without the API key");
  if (!config.test_resolve_overrides.empty()) {
    std::vector<std::string> dropped;
    (void)util::loopback_resolve_overrides(config.test_resolve_overrides, &dropped);
    for (const std::string& entry : dropped)
      log::warn(
          kTarget,
          "test_resolve_overrides entry \"{}\" is dropped: only loopback address literals (127.0.0.0/8, "
          "::1) may be given",
          entry);
    log::warn(kTarget,
              "test_resolve_overrides is set ({}): outside services' names resolve to these addresses, and "
              "the local-address guard lets them through; this setting is for tests only",
              fmt::join(config.test_resolve_overrides, ", "));
  }
  if (config.matterport_model_api_url &&
      !config::is_usable_model_api_url(trim_unicode(*config.matterport_model_api_url)))
    log::warn(kTarget,
              "matterport_model_api_url \"{}\" is not an https address; the public Model API endpoint {} is "
              "used instead",
              *config.matterport_model_api_url, config::kDefaultMatterportModelApiUrl);
  if (config.test_ca_file)
    log::warn(
        kTarget,
        "test_ca_file is set ({}): outside services' certificates are checked against this file instead "
        "of the system's store; this setting is for tests only",
        *config.test_ca_file);
}

// Steps 10-11: the diagnostics journal and its heartbeat.
void start_diagnostics(const config::DataPaths& paths) {
  diagnostics::init_heartbeat_file(paths.logs_dir);
  try {
    start_detached("ostrel-diagnostics-heartbeat", [] { diagnostics::run_diagnostics_heartbeat(); });
  } catch (const std::system_error&) {
    // Without it the heartbeat file only goes stale; start-up goes on.
  }
}

// Step 14: the application record (settings, folders, tools, library, playlists, schedules,
// profiles), then the shared state made of it.
runtime::SharedStateHandle make_startup_state(const config::Config& config, const config::DataPaths& paths,
                                              config::RuntimeMode mode,
                                              streetview::StreetViewClient street_view_client) {
  runtime::SharedState record = runtime::new_shared_state_record(config, paths, mode);
  record.tools.ytdlp = tool_downloader::find_tool("yt-dlp", paths.tools_dir);
  if (!record.tools.ytdlp) log::warn(kAppTarget, "yt-dlp not found — will auto-download");
  record.tools.ffmpeg = tool_downloader::find_tool("ffmpeg", paths.tools_dir);
  if (!record.tools.ffmpeg) log::warn(kAppTarget, "ffmpeg not found — will auto-download");
  log_tools_found(record.tools);
  record.library = content::load_media_library(paths.data_dir).items;
  record.playlists = playlist::load_playlists(paths.data_dir);
  {
    auto schedules = playlist::load_schedules(paths.schedules_dir / "schedules.json",
                                              paths.schedules_dir / "schedule_config.json");
    record.schedules = std::move(schedules.entries);
    record.schedule_config = std::move(schedules.config);
  }
  record.profile_summaries = profile::load_profiles_dir(paths.profiles_dir);
  record.street_view = Guarded<streetview::StreetViewState>::make(
      streetview::make_street_view_state(std::move(street_view_client), paths.data_dir / "streetview_cache"));
  return runtime::SharedStateHandle::make(std::move(record));
}

// Step 16: the update check, in the background. Handing over to an update shuts the program
// down the way Ctrl+C does, in every run mode, so settings are saved and downloads end first.
void start_updater(const config::Config& config, const config::DataPaths& paths,
                   std::vector<std::string> original_args, const runtime::RuntimeCommandSender& sender) {
  updater::UpdateCheck check;
  check.data_dir = paths.data_dir;
  // Test-only: the address the test launcher gives every program it starts (a closed loopback
  // port), used in place of the built-in one when the settings name none.
  check.manifest_url = trimmed_non_blank(config.native_update_manifest_url)
                           .value_or(trimmed_non_blank(platform::get_env("OSTREL_TEST_UPDATE_MANIFEST_URL"))
                                         .value_or(std::string(updater::kBuiltinManifestUrl)));
  check.original_args = std::move(original_args);
  check.resolve_overrides = config.test_resolve_overrides;
  check.hand_over = [tx = sender] {
    runtime::note_stop_requested();
    tx.send(runtime::RuntimeCommand::Shutdown{});
  };
  try {
    start_detached("ostrel-native-updater", [check = std::move(check)] { updater::run_update_check(check); });
  } catch (const std::system_error&) {
  }
}

// Missing tools are fetched in the background; each one found is put in the shared state as it
// arrives, and the download's progress in its record.
void start_tool_bootstrap(const runtime::SharedStateHandle& state, const config::DataPaths& paths,
                          const config::Config& config) {
  const auto needed = state.with_read([](const runtime::SharedState& s) {
    return std::pair{!s.tools.ytdlp.has_value(), !s.tools.ffmpeg.has_value()};
  });
  if (needed.first || needed.second) {
    tool_downloader::ToolBootstrap job;
    job.tools_dir = paths.tools_dir;
    job.need_ytdlp = needed.first;
    job.need_ffmpeg = needed.second;
    job.ytdlp_source = tool_downloader::ytdlp_source(config);
    job.ffmpeg_source = tool_downloader::ffmpeg_source(config);
    job.progress = [record = state.with_read([](const runtime::SharedState& s) { return s.tool_download; })](
                       const tool_downloader::ToolDownloadState& value) {
      record.with_write([&](tool_downloader::ToolDownloadState& r) { r = value; });
    };
    job.on_ytdlp_ready = [state](fs::path path) { on_ytdlp_ready(state, path); };
    job.on_ffmpeg_ready = [state](fs::path path) { on_ffmpeg_ready(state, path); };
    try {
      std::thread([job = std::move(job)]() mutable {
        run_guarded("tool-bootstrap", [&] { tool_downloader::run_tool_bootstrap(std::move(job)); });
      }).detach();
    } catch (const std::system_error& e) {
      panic(fmt::format("Failed to start the tool bootstrap thread: {}", e.what()));
    }
  }
}

// Once the control server runs, on a thread of its own (no answer waits for either): the lock
// notes of steps 2-3 are synced to the disk, and the process-wide temporary folder loses its
// entries older than a day (nothing of this run is that old).
void start_temp_sweep() {
  const auto sweep = [] {
    platform::sync_instance_notes();
    platform::remove_entries_older_than(platform::user_temp_dir(), kTempMaxAge);
  };
  try {
    start_detached("ostrel-temp-sweep", sweep);
  } catch (const std::system_error&) {
    sweep();
  }
}

// Ctrl+C and TERM ask for the same orderly shutdown as the API's shutdown request.
void start_signal_thread(const runtime::RuntimeCommandSender& sender) {
  try {
    start_detached("ostrel-signals", [tx = sender] {
      for (;;) {
        const std::string sig = platform::wait_for_shutdown_signal();
        log::info(kTarget, "Received {}; shutting down", sig);
        runtime::note_stop_requested();  // safe mode's window and its wizard close on it
        tx.send(runtime::RuntimeCommand::Shutdown{});
      }
    });
  } catch (const std::system_error&) {
  }
}

// Step 22: the start-up profile, then the run loop of the mode until it ends.
expected<void, StartupError> run_mode_loop(const config::CliArgs& cli, const config::DataPaths& paths,
                                           const config::Config& config, config::RuntimeMode mode,
                                           const runtime::SharedStateHandle& state,
                                           const runtime::RuntimeCommandSender& sender,
                                           runtime::RuntimeCommandReceiver receiver) {
  StartupProfile chosen =
      choose_startup_profile(state, paths.profiles_dir, mode, cli.safe_mode, run_safe_mode);
  // The watch folder runs in both modes for as long as the run loop does.
  const std::optional<media_pipeline::FolderWatcher> folder_watch = runtime::spawn_folder_watcher(state);
  if (mode == config::RuntimeMode::Intuiface) {
    log::info(kTarget, "Intuiface mode: offscreen rendering (no window)");
    auto ran = app::run_intuiface_offscreen_loop(state, std::move(receiver), std::move(chosen.profile),
                                                 config::clone_config(config));
    if (!ran) return unexpected(StartupError{"Offscreen render loop failed", {ran.error()}});
    return {};
  }
  log::info(kTarget,
            "Runtime started. Left/Right=yaw  R=reset  Space=play/pause  Esc=quit  Ctrl+L=calibrate  "
            "Ctrl+Shift+K=kiosk");
  app::StandaloneWindowInputs input;
  input.shared = state;
  input.config = config::clone_config(config);
  input.paths = config::clone_data_paths(paths);
  input.commands = std::move(receiver);
  input.sender = sender;
  input.profile = std::move(chosen.profile);
  input.search_cache = media_pipeline::load_search_cache(paths.search_cache_dir);
  input.open_wizard_on_start = chosen.open_wizard_on_start;
  input.services.safe_mode_on_gpu_failure = run_safe_mode;
  input.operator_ui = make_operator_overlay();
  auto ran = app::run_standalone_window_loop(std::move(input));
  if (!ran) return unexpected(StartupError{"Window event loop failed", {ran.error()}});
  return {};
}

expected<void, StartupError> run_sequence(const config::CliArgs& cli, const config::DataPaths& paths,
                                          const std::vector<std::string>& original_args) {
  auto settings = load_settings(cli, paths);
  if (!settings) return unexpected(std::move(settings.error()));
  const config::Config& config = settings->config;
  start_logging(paths, *settings);

  // Run mode: the command line first, then the settings; never written back.
  const config::RuntimeMode mode = cli.mode.value_or(config.mode);
  log::info(kTarget, "Mode: {}", config::runtime_mode_display(mode));

  util::HttpClientOptions street_view_base =
      util::with_test_network({}, config.test_ca_file, config.test_resolve_overrides);
  auto street_view_client = streetview::make_streetview_client(streetview::endpoints_from_config(config),
                                                               std::move(street_view_base));
  if (!street_view_client)
    return unexpected(StartupError{"Failed to build StreetView HTTP client", {street_view_client.error()}});
  const runtime::SharedStateHandle state =
      make_startup_state(config, paths, mode, std::move(*street_view_client));

  // Command channel; one sender in the shared state.
  auto [sender, receiver] = runtime::make_runtime_command_channel();
  state.with_write([&, &tx = sender](runtime::SharedState& s) { s.loop_command_sender = tx; });

  // The system-wide calibration hotkey.
  try {
    app::start_wizard_hotkey_thread(sender).detach();
  } catch (const std::system_error& e) {
    log::warn(kTarget, "Could not start global Ctrl+M wizard hotkey thread: {}", e.what());
  }

  start_tool_bootstrap(state, paths, config);

  // The status broadcast the shared state carries; the control server's sessions follow it.
  const runtime::StatusBroadcast status =
      state.with_read([](const runtime::SharedState& s) { return s.status_events; });

  // Control server; the line follows the thread's start and the firewall rule of the running
  // port, whose tool may take a while to answer: callers on this machine need no rule, so the
  // server answers them meanwhile.
  api::ApiServer server =
      api::start_api_server(sender, state, status, config.rest_bind_address, config.rest_port);
  ensure_firewall_rule(config.rest_port);
  log::info(kTarget, "REST API on {}:{}", config.rest_bind_address, config.rest_port);
  start_signal_thread(sender);
  // What the first answers need is in place: the rest of start-up runs beside them. The journal
  // keeps what was recorded until now and writes it with the heartbeat file's first save.
  start_diagnostics(paths);
  start_updater(config, paths, original_args, sender);
  start_temp_sweep();

  auto ran = run_mode_loop(cli, paths, config, mode, state, sender, std::move(receiver));
  // Downloads in flight are cancelled and the server's threads end before the process does.
  if (!server.stop(kApiStopLimit))
    log::warn(kTarget, "The control server did not stop within {}s; exiting without waiting for it",
              kApiStopLimit.count());
  return ran;
}

}  // namespace

std::string describe_startup_error(const StartupError& error) {
  std::string out = "Error: " + error.message + "\n";
  if (!error.causes.empty()) {
    out += "\nCaused by:\n";
    for (const auto& c : error.causes) out += "    " + c + "\n";
  }
  return out;
}

int run_runtime(int argc, char** argv) {
  hand_in_panic_services(
      {.name_current_thread = platform::set_current_thread_name, .exit_now = platform::exit_now});
  util::hand_in_socket_relay(platform::open_socket_relay);
  mark_main_thread();
  // Before any thread exists, so that every thread inherits the blocked signals and nothing
  // reads the environment while it changes.
  platform::block_shutdown_signals();
  platform::settle_session_bus_address();

  // Command line.
  auto cli = config::parse_cli(argc, argv);
  if (!cli) {
    std::fputs(cli.error().out.c_str(), stdout);
    std::fputs(cli.error().err.c_str(), stderr);
    std::fflush(nullptr);
    return cli.error().status;
  }

  // Single instance.
  const GuardOutcome guard = acquire_single_instance();
  if (guard == GuardOutcome::Refused) return 1;

  // Data folder, held by this process alone.
  const config::DataPaths paths =
      config::DataPaths::from_data_dir(config::resolve_data_folder(cli->data_dir));
  if (!lock_data_folder(paths.data_dir, guard == GuardOutcome::HeldAfterCrashReport)) return 1;

  auto ran = run_sequence(*cli, paths, std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (!ran) {
    const std::string text = describe_startup_error(ran.error());
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace ostrel::runtime
