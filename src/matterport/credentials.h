// The two Matterport credentials: the browser-safe SDK key and the server-side Model API token,
// each a setting with two environment variables behind it, and where a credential was found.
// The token is a secret: never log it or put it into an answer. Called from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace ostrel::matterport {

// Where a credential was found: "stored" (the settings) or "environment".
enum class CredentialSource { Stored, Environment };
std::string_view credential_source_json(CredentialSource source);

// A credential text, trimmed and never empty, with its source.
struct MatterportCredential {
  std::string text;
  CredentialSource source = CredentialSource::Stored;
};

// The names and texts of one credential.
struct MatterportCredentialKind {
  std::optional<std::string> config::Config::*setting;
  const char* first_variable;
  const char* second_variable;
  std::string_view required;      // the answer to a blank value
  std::string_view save_failed;   // {} the writer's text
  std::string_view clear_failed;  // {} the writer's text
  std::string_view name;          // in the log line of a change, which never carries the value
};

inline constexpr MatterportCredentialKind kMatterportSdkKey{&config::Config::matterport_sdk_key,
                                                            "MATTERPORT_SDK_KEY",
                                                            "OSTREL_MATTERPORT_SDK_KEY",
                                                            "Matterport SDK key is required",
                                                            "Could not save Matterport SDK key: {}",
                                                            "Could not clear Matterport SDK key: {}",
                                                            "Matterport SDK key"};
inline constexpr MatterportCredentialKind kMatterportApiToken{&config::Config::matterport_api_token,
                                                              "MATTERPORT_API_TOKEN",
                                                              "OSTREL_MATTERPORT_API_TOKEN",
                                                              "Matterport API token is required",
                                                              "Could not save Matterport API token: {}",
                                                              "Could not clear Matterport API token: {}",
                                                              "Matterport API token"};

// The stored setting when it holds more than blanks, else the first environment variable, else
// the second; a first variable of blanks hides the second. Environment variables are read afresh
// on each call and count only when valid UTF-8.
std::optional<MatterportCredential> find_matterport_credential(const std::optional<std::string>& stored,
                                                               const MatterportCredentialKind& kind);

}  // namespace ostrel::matterport
