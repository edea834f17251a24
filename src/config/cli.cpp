// Command line of ostrel-runtime: five long options, help, no version and no positionals.
#include <CLI/CLI.hpp>

#include <sstream>

#include "config/config.h"

namespace ostrel::config {

std::string_view runtime_mode_name(RuntimeMode mode) {
  return mode == RuntimeMode::Standalone ? "standalone" : "intuiface";
}

std::string_view runtime_mode_display(RuntimeMode mode) {
  return mode == RuntimeMode::Standalone ? "Standalone" : "Intuiface";
}

expected<RuntimeMode, std::string> parse_runtime_mode(std::string_view name) {
  if (name == "standalone") return RuntimeMode::Standalone;
  if (name == "intuiface") return RuntimeMode::Intuiface;
  return unexpected(std::string("unknown variant `") + std::string(name) +
                    "`, expected `standalone` or `intuiface`");
}

expected<CliArgs, CliExit> parse_cli(int argc, const char* const* argv) {
  CLI::App app{"Ostrel Vuriduzev Irezeza", "ostrel-runtime"};
  app.allow_windows_style_options(false);
  app.positionals_at_end(false);

  CliArgs args;
  std::string data_dir;
  std::uint32_t port = 0;
  std::string mode;
  const auto once = CLI::MultiOptionPolicy::Throw;

  app.add_flag("--safe-mode", args.safe_mode, "Force safe mode (2D operator window only)")
      ->multi_option_policy(once);
  auto* data_opt = app.add_option("--data-dir", data_dir, "Override data directory")
                       ->type_name("DATA_DIR")
                       ->multi_option_policy(once);
  auto* port_opt = app.add_option("--port", port, "Override REST API port")
                       ->type_name("PORT")
                       ->check(CLI::Range(0u, 65535u))
                       ->multi_option_policy(once);
  auto* mode_opt = app.add_option("--mode", mode, "Runtime mode: standalone or intuiface")
                       ->type_name("MODE")
                       ->check(CLI::IsMember({"standalone", "intuiface"}))
                       ->multi_option_policy(once);
  app.add_flag("--service-helper", args.service_helper,
               "Mark this process as the active user-session helper launched by the future Windows service")
      ->group("")
      ->multi_option_policy(once);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::ostringstream out, err;
    int status = app.exit(e, out, err);
    return unexpected(CliExit{status, out.str(), err.str()});
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    app.exit(e, out, err);
    err << app.help();
    return unexpected(CliExit{2, out.str(), err.str()});
  }
  if (data_opt->count() > 0) args.data_dir = data_dir;
  if (port_opt->count() > 0) args.port = static_cast<std::uint16_t>(port);
  if (mode_opt->count() > 0) args.mode = *parse_runtime_mode(mode);
  return args;
}

}  // namespace ostrel::config
