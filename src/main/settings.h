// Start-up completion of the settings record: generated credentials for a fresh installation,
// the default setup-password hash, the widened bind address, the save when anything changed,
// then the adjustments that concern the running process only (the port override, the
// Sketchfab token in the environment).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/expected.h"

namespace ostrel::runtime {

// "zq_" + four random version-4 identifiers as 32 lower-case hex digits each (131 characters).
std::string generate_api_key();
// "ZQ-" + the first 8 hex digits of one identifier, upper case (11 characters).
std::string generate_remote_runtime_id();
// "zqrt_" + four identifiers (133 characters).
std::string generate_remote_runtime_secret();

// The hash stored when no setup password is set: OSTREL_DEFAULT_SETUP_PASSWORD_HASH when it
// holds a well-formed hash ("sha256:" + 64 lower-case hex digits), else the built-in default.
std::string default_setup_password_hash();

// True for an absent text or one that is empty after removing Unicode white space at both ends.
bool is_blank(const std::optional<std::string>& text);

// Fills what a fresh installation lacks, saves the record to config_file when anything changed
// (the save's error is returned), then applies the command line's port to the running record.
// Issues no log record.
[[nodiscard]] expected<void, std::string> complete_startup_settings(config::Config& config, bool file_existed,
                                                                    bool has_api_key_member,
                                                                    const std::filesystem::path& config_file,
                                                                    std::optional<std::uint16_t> cli_port);

// Sets SKETCHFAB_API_TOKEN from a non-empty stored token. Returns the text of a warning to log
// once logging runs when the token cannot be exported (it holds a NUL character).
std::optional<std::string> export_sketchfab_token(const config::Config& config);

}  // namespace ostrel::runtime
