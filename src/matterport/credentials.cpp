#include "matterport/credentials.h"

#include "platform/env.h"
#include "util/text.h"
#include "util/utf8.h"

namespace ostrel::matterport {

namespace {

// The variable's value when it is set and UTF-8.
std::optional<std::string> credential_variable(const char* name) {
  auto value = platform::get_env(name);
  if (!value || !util::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::string_view credential_source_json(CredentialSource source) {
  return source == CredentialSource::Stored ? "stored" : "environment";
}

std::optional<MatterportCredential> find_matterport_credential(const std::optional<std::string>& stored,
                                                               const MatterportCredentialKind& kind) {
  if (stored) {
    const std::string_view trimmed = trim_unicode(*stored);
    if (!trimmed.empty()) return MatterportCredential{std::string(trimmed), CredentialSource::Stored};
  }
  std::optional<std::string> value = credential_variable(kind.first_variable);
  if (!value) value = credential_variable(kind.second_variable);
  if (!value) return std::nullopt;
  // A first variable of blanks ends the lookup: the second one is not consulted.
  const std::string_view trimmed = trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return MatterportCredential{std::string(trimmed), CredentialSource::Environment};
}

}  // namespace ostrel::matterport
