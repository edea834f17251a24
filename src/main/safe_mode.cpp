#include "main/safe_mode.h"

#include <imgui.h>

#include <nlohmann/json.hpp>

#include "app/shown.h"
#include "app/shutdown.h"
#include "main/log_target.h"
#include "platform/gui_window.h"
#include "profile/profile.h"
#include "runtime/stop_request.h"
#include "util/log.h"
#include "util/uuid.h"
#include "wizard/wizard_ui.h"

namespace ostrel::runtime {
namespace fs = std::filesystem;

namespace {

constexpr const char* kIntuifaceNote =
    "\n\nNote: Calibration is not available in Intuiface mode. Run in standalone mode to calibrate.";

bool button(const char* label) {
  const bool clicked = ImGui::Button(label);
  wizard::note_gui_item(label);
  return clicked;
}

void choose(SafeModeApp& app, SafeModeChoice choice) {
  (void)app.choice_tx.send(std::move(choice));
  app.close_requested = true;
}

std::optional<SafeModeProfile> read_listed_profile(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  std::string text(size, '\0');
  {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return std::nullopt;
    const std::size_t got = std::fread(text.data(), 1, text.size(), f);
    std::fclose(f);
    text.resize(got);
  }
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto id = doc.find("id");
  if (id == doc.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  const auto name = doc.find("name");
  return SafeModeProfile{id->get<std::string>(),
                         name != doc.end() && name->is_string() ? name->get<std::string>() : "Unnamed", file};
}

std::string safe_mode_message(const runtime::SharedStateHandle& state, bool intuiface) {
  std::string message = state.with_read([](const runtime::SharedState& s) {
    return s.last_error.value_or("No profile loaded. Please configure a room profile.");
  });
  if (intuiface) message += kIntuifaceNote;
  return message;
}

// Makes `profile` active and remembers it as the last profile; the settings file may fail.
void activate(const runtime::SharedStateHandle& state, profile::RoomProfile profile,
              std::optional<std::optional<std::string>> password_hash) {
  state.with_write([&](runtime::SharedState& s) {
    s.config.last_profile_id = profile.id.to_string();
    if (password_hash) s.config.setup_password_hash = std::move(*password_hash);
    s.active_profile = std::move(profile);
    (void)runtime::persist_config(s);  // this run goes on with the profile all the same
    app::set_runtime_state(s, runtime::RuntimeState::Idle);
  });
}

// A stop asked for while safe mode runs (a signal, the API's shutdown): the orderly shutdown,
// then the end of the process, as Exit ends it.
[[noreturn]] void shut_down_from_safe_mode(const runtime::SharedStateHandle& state) {
  app::begin_shutdown(state);
  log::info(kTarget, "Exiting from safe mode");
  app::exit_process(0);
}

}  // namespace

bool SafeModeApp::update() {
  safe_mode_window_ui(*this);
  return !close_requested;
}

SafeModeApp create_safe_mode_app(std::string message, SafeModeChoiceChannel::Sender choice_tx,
                                 fs::path profiles_dir) {
  SafeModeApp app;
  app.choice_tx = std::move(choice_tx);
  app.message = std::move(message);
  std::error_code ec;
  for (fs::directory_iterator it(profiles_dir, ec), end; !ec && it != end; it.increment(ec)) {
    // path::extension() leaves a name that starts with its only dot (".json") without one.
    if (it->path().extension() != ".json") continue;
    if (auto entry = read_listed_profile(it->path())) app.profiles.push_back(std::move(*entry));
  }
  app.profiles_dir = std::move(profiles_dir);
  return app;
}

void safe_mode_action_buttons(SafeModeApp& app) {
  if (button("Reconfigure (Launch Wizard)")) choose(app, {SafeModeChoice::LaunchWizard{}});
  ImGui::SameLine();
  if (button("Exit")) choose(app, {SafeModeChoice::Exit{}});
}

void safe_mode_window_ui(SafeModeApp& app) {
  ImGui::SetWindowFontScale(1.3f);
  ImGui::TextUnformatted("Ostrel — Safe Mode");
  ImGui::SetWindowFontScale(1.0f);
  ImGui::Separator();
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 1.0f, 0.0f, 1.0f));
  ImGui::TextWrapped("%s", app.message.c_str());
  ImGui::PopStyleColor();
  ImGui::Separator();
  ImGui::TextUnformatted("REST API is still active for remote control.");
  ImGui::Separator();
  if (!app.profiles.empty()) {
    ImGui::TextUnformatted("Available profiles:");
    for (std::size_t i = 0; i < app.profiles.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(app.profiles[i].name.c_str(), app.selected == i)) app.selected = i;
      wizard::note_gui_item(app.profiles[i].name);
      ImGui::PopID();
    }
    if (app.selected && *app.selected < app.profiles.size() && button("Load Selected Profile")) {
      const SafeModeProfile& p = app.profiles[*app.selected];
      choose(app, {SafeModeChoice::LoadProfile{p.id, p.file}});
    }
    ImGui::Separator();
  }
  safe_mode_action_buttons(app);
}

fs::path safe_mode_profile_path(const fs::path& profiles_dir, const SafeModeChoice::LoadProfile& choice) {
  if (auto id = Uuid::parse(choice.id)) return profile::profile_file_path(profiles_dir, *id);
  return choice.file;
}

void run_safe_mode(runtime::SharedStateHandle state, fs::path profiles_dir, bool intuiface) {
  for (;;) {
    auto [tx, choices] = SafeModeChoiceChannel::create();
    std::optional<SafeModeApp> app(
        create_safe_mode_app(safe_mode_message(state, intuiface), std::move(tx), profiles_dir));
    log::info(kTarget, "Showing the safe-mode window");
    auto ran = platform::run_gui_window({"Ostrel — Safe Mode", "Ostrel Safe Mode", 500, 400}, [&] {
      // Ctrl+C, TERM or the API's shutdown closes the window without a choice.
      return !runtime::stop_requested() && app->update();
    });
    app.reset();
    if (runtime::stop_requested()) shut_down_from_safe_mode(state);
    if (!ran) {
      log::error(kTarget, "Safe mode window could not open: {}", ran.error());
      app::exit_process(1);
    }
    std::optional<SafeModeChoice> choice = choices.try_recv();
    if (!choice || std::holds_alternative<SafeModeChoice::Exit>(choice->value)) {
      log::info(kTarget, "Exiting from safe mode");
      app::exit_process(0);
    }
    if (std::holds_alternative<SafeModeChoice::LaunchWizard>(choice->value)) {
      if (intuiface) {
        state.with_write([](runtime::SharedState& s) {
          s.last_error = "Calibration requires standalone mode. Restart with --mode standalone.";
        });
        continue;
      }
      const auto [mosaic, hash] = state.with_read([](const runtime::SharedState& s) {
        return std::pair{profile::reference_mosaic_size(s.active_profile), s.config.setup_password_hash};
      });
      auto outcome = wizard::launch_wizard_window(mosaic.width, mosaic.height, profiles_dir, std::nullopt,
                                                  hash, std::nullopt);
      if (runtime::stop_requested()) shut_down_from_safe_mode(state);
      if (!outcome) {
        state.with_write([&](runtime::SharedState& s) { s.last_error = outcome.error(); });
        log::error(kTarget, "Safe mode wizard launch failed: {}", outcome.error());
        continue;
      }
      if (!*outcome) {
        log::info(kTarget, "Safe mode wizard cancelled");
        continue;
      }
      activate(state, std::move((*outcome)->profile), std::move((*outcome)->setup_password_hash));
      log::info(kTarget, "Profile created from safe mode wizard");
      return;
    }
    const auto& load = std::get<SafeModeChoice::LoadProfile>(choice->value);
    auto loaded = profile::load_room_profile(safe_mode_profile_path(profiles_dir, load));
    if (!loaded) {
      state.with_write(
          [&](runtime::SharedState& s) { s.last_error = "Failed to load profile: " + loaded.error(); });
      continue;
    }
    activate(state, std::move(*loaded), std::nullopt);
    log::info(kTarget, "Profile loaded from safe mode: {}", load.id);
    return;
  }
}

}  // namespace ostrel::runtime
