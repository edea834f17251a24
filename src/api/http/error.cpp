#include "api/http/error.h"

#include <array>

#include "json/json.h"

namespace ostrel::api {

// The error answer as a record: the members keep the order code, message, details (left out while
// absent), which a generic (name-sorted) JSON object would not.
struct ErrorBody {
  std::string code;
  std::string message;
  std::optional<nlohmann::json> details;
};

struct ErrorEnvelope {
  ErrorBody error;
};

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::ErrorBody> {
  static const Record<ostrel::api::ErrorBody>& record() {
    using B = ostrel::api::ErrorBody;
    static const auto r = make_record<B>(
        "ErrorBody", {field<&B::code>("code"), field<&B::message>("message"),
                      field<&B::details>("details", defaulted, [](const B& b) { return !b.details; })});
    return r;
  }
};

template <>
struct ostrel::json::Describe<ostrel::api::ErrorEnvelope> {
  static const Record<ostrel::api::ErrorEnvelope>& record() {
    using E = ostrel::api::ErrorEnvelope;
    static const auto r = make_record<E>("ErrorEnvelope", {field<&E::error>("error")});
    return r;
  }
};

namespace ostrel::api {

namespace {

struct CodeRow {
  std::string_view text;
  unsigned status;
};

// Indexed by the code's value.
constexpr std::array<CodeRow, api_error_code_count> code_rows{{
    {"PROFILE_NOT_FOUND", 404},
    {"INVALID_GEOMETRY", 422},
    {"SURFACE_TOO_CLOSE", 422},
    {"UNSUPPORTED_SCHEMA_VERSION", 422},
    {"CALIBRATION_REQUIRES_STANDALONE", 409},
    {"CONTENT_NOT_FOUND", 404},
    {"ASPECT_RATIO_MISMATCH", 422},
    {"DUPLICATE_CONTENT", 409},
    {"NO_CONTENT_LOADED", 409},
    {"NOT_PLAYING", 409},
    {"INVALID_SEEK", 400},
    {"IMAGE_NO_SEEK", 409},
    {"NO_SCHEDULE_ACTIVE", 409},
    {"INVALID_REQUEST", 400},
    {"UNAUTHORIZED", 401},
    {"YTDLP_NOT_FOUND", 503},
    {"FFMPEG_NOT_FOUND", 503},
    {"DISK_FULL", 500},
    {"ALREADY_ATTACHED", 409},
    {"NOT_ATTACHED", 409},
    {"MISSING_SPHERICAL_METADATA", 422},
    {"VIDEO_NOT_AVAILABLE", 503},
    {"INSTANCE_ALREADY_RUNNING", 409},
    {"PORT_IN_USE", 409},
    {"GPU_INIT_FAILED", 500},
    {"SHUTTING_DOWN", 503},
}};

const CodeRow& row(ApiErrorCode code) {
  const auto i = static_cast<std::size_t>(code);
  // An out-of-range value can only come from a cast; answer it as a bad request.
  return i < code_rows.size() ? code_rows[i]
                              : code_rows[static_cast<std::size_t>(ApiErrorCode::InvalidRequest)];
}

}  // namespace

std::string_view api_error_code_text(ApiErrorCode code) { return row(code).text; }

unsigned api_error_status(ApiErrorCode code) { return row(code).status; }

std::optional<ApiErrorCode> parse_api_error_code(std::string_view text) {
  for (std::size_t i = 0; i < code_rows.size(); ++i) {
    if (code_rows[i].text == text) return static_cast<ApiErrorCode>(i);
  }
  return std::nullopt;
}

std::string ApiError::to_string() const { return fmt::format("{}", *this); }

ApiError new_api_error(ApiErrorCode code, std::string message) {
  return ApiError{code, std::move(message), std::nullopt};
}

std::string error_envelope(const ApiError& error) {
  return json::compact_text(json::to_text(
      ErrorEnvelope{{std::string(api_error_code_text(error.code)), error.message, error.details}}));
}

std::string error_envelope_with_null_details(std::string_view code, std::string_view message) {
  return json::write_value(nlohmann::json{
      {"error", {{"code", std::string(code)}, {"details", nullptr}, {"message", std::string(message)}}}});
}

Response render_api_error(const ApiError& error) {
  return Response::json(error.status(), error_envelope(error));
}

}  // namespace ostrel::api
