// The control server's error value: a fixed code with its HTTP status, a message and optional
// structured details, answered as the error envelope {"error":{"code","message"[,"details"]}}.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/http/http_types.h"

namespace ostrel::api {

enum class ApiErrorCode : std::uint8_t {
  ProfileNotFound = 0,
  InvalidGeometry = 1,
  SurfaceTooClose = 2,
  UnsupportedSchemaVersion = 3,
  CalibrationRequiresStandalone = 4,
  ContentNotFound = 5,
  AspectRatioMismatch = 6,
  DuplicateContent = 7,
  NoContentLoaded = 8,
  NotPlaying = 9,
  InvalidSeek = 10,
  ImageNoSeek = 11,
  NoScheduleActive = 12,
  InvalidRequest = 13,
  Unauthorized = 14,
  YtdlpNotFound = 15,
  FfmpegNotFound = 16,
  DiskFull = 17,
  AlreadyAttached = 18,
  NotAttached = 19,
  MissingSphericalMetadata = 20,
  VideoNotAvailable = 21,
  InstanceAlreadyRunning = 22,
  PortInUse = 23,
  GpuInitFailed = 24,
  ShuttingDown = 25,
};

inline constexpr std::size_t api_error_code_count = 26;

// "PROFILE_NOT_FOUND", ..., "SHUTTING_DOWN".
std::string_view api_error_code_text(ApiErrorCode code);
// The fixed HTTP status of the code (404, 422, 409, 400, 401, 503 or 500).
unsigned api_error_status(ApiErrorCode code);
// The code whose code text this is (exact case).
std::optional<ApiErrorCode> parse_api_error_code(std::string_view text);

struct ApiError {
  ApiErrorCode code = ApiErrorCode::InvalidRequest;
  std::string message;
  std::optional<nlohmann::json> details;  // absent unless the handler supplies structure

  unsigned status() const { return api_error_status(code); }
  // "[CODE] message".
  std::string to_string() const;
  bool operator==(const ApiError&) const = default;
};

ApiError new_api_error(ApiErrorCode code, std::string message);

// The compact error envelope: {"error":{"code":..,"message":..}} with "details" after
// "message" only when details are set (a JSON null detail is written as null).
std::string error_envelope(const ApiError& error);
// The envelope of the access guards' own refusals, members sorted by name and `details` null:
// {"error":{"code":"UNAUTHORIZED","details":null,"message":"Unauthorized"}}.
std::string error_envelope_with_null_details(std::string_view code, std::string_view message);

// The HTTP answer of a failed handler: the code's status, Content-Type "application/json",
// the error envelope as body.
Response render_api_error(const ApiError& error);

}  // namespace ostrel::api

template <>
struct fmt::formatter<ostrel::api::ApiError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ostrel::api::ApiError& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "[{}] {}", ostrel::api::api_error_code_text(e.code), e.message);
  }
};
