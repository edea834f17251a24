#include "main/settings.h"

#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/random.h"
#include "util/panic.h"

namespace ostrel::runtime {
namespace {

// SHA-256 setup-password hash of the built-in default setup password. The password itself is
// given to operators with the installation notes; only its hash is part of the program.
constexpr std::string_view kBuiltInSetupPasswordHash =
    "sha256:bf2fa238314a59c14e3a3219b5515deb9b3a02f0ec68a90b8670e77bc9464ecd";

// One random version-4 identifier as 32 lower-case hex digits. A failing random source is a
// broken invariant: no credential may be made from anything weaker.
std::string random_identifier_hex() {
  std::array<std::uint8_t, 16> b{};
  if (!platform::fill_random(b)) panic("The system's random source failed while generating a credential");
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(32);
  for (auto v : b) out += fmt::format("{:02x}", v);
  return out;
}

bool is_well_formed_hash(std::string_view h) {
  if (h.size() != 71 || h.substr(0, 7) != "sha256:") return false;
  for (char c : h.substr(7))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Length of a Unicode white-space character at s[i] (UTF-8), 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    const unsigned char d = at(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)
      return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string generate_api_key() {
  return "zq_" + random_identifier_hex() + random_identifier_hex() + random_identifier_hex() +
         random_identifier_hex();
}

std::string generate_remote_runtime_id() {
  std::string hex = random_identifier_hex().substr(0, 8);
  for (char& c : hex)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return "ZQ-" + hex;
}

std::string generate_remote_runtime_secret() {
  return "zqrt_" + random_identifier_hex() + random_identifier_hex() + random_identifier_hex() +
         random_identifier_hex();
}

std::string default_setup_password_hash() {
  if (auto v = platform::get_env("OSTREL_DEFAULT_SETUP_PASSWORD_HASH")) {
    if (is_well_formed_hash(*v)) return *v;
    // Logging does not run yet; the operator sees this on the console.
    std::fputs(
        "Ignoring OSTREL_DEFAULT_SETUP_PASSWORD_HASH: not a \"sha256:\" hash of 64 lower-case hex digits\n",
        stderr);
  }
  return std::string(kBuiltInSetupPasswordHash);
}

bool is_blank(const std::optional<std::string>& text) {
  if (!text) return true;
  std::string_view s = *text;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t w = white_space_at(s, i);
    if (w == 0) return false;
    i += w;
  }
  return true;
}

expected<void, std::string> complete_startup_settings(config::Config& config, bool file_existed,
                                                      bool has_api_key_member,
                                                      const std::filesystem::path& config_file,
                                                      std::optional<std::uint16_t> cli_port) {
  bool changed = false;
  if (!file_existed || !has_api_key_member) {
    config.api_key = generate_api_key();
    changed = true;
  } else if (config.api_key) {
    // A stored key is never kept from one start to the next; a blank one means "no key".
    if (is_blank(config.api_key))
      config.api_key.reset();
    else
      config.api_key = generate_api_key();
    changed = true;
  }
  if (is_blank(config.remote_runtime_id)) {
    config.remote_runtime_id = generate_remote_runtime_id();
    changed = true;
  }
  if (is_blank(config.remote_runtime_secret)) {
    config.remote_runtime_secret = generate_remote_runtime_secret();
    changed = true;
  }
  if (is_blank(config.setup_password_hash)) {
    config.setup_password_hash = default_setup_password_hash();
    changed = true;
  }
  if (config.rest_bind_address == "127.0.0.1" || config.rest_bind_address == "localhost") {
    config.rest_bind_address = "0.0.0.0";
    changed = true;
  }
  if (changed) {
    if (auto saved = config::save_config(config, config_file); !saved) return unexpected(saved.error());
  }
  if (cli_port) config.rest_port = *cli_port;
  return {};
}

std::optional<std::string> export_sketchfab_token(const config::Config& config) {
  if (!config.sketchfab_api_token || config.sketchfab_api_token->empty()) return std::nullopt;
  if (auto ok = platform::set_env("SKETCHFAB_API_TOKEN", *config.sketchfab_api_token); !ok)
    return fmt::format("The stored Sketchfab API token was not exported to the environment: {}", ok.error());
  return std::nullopt;
}

}  // namespace ostrel::runtime
