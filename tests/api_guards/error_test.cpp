#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/http/error.h"

namespace ostrel::api {
namespace {

TEST(ApiErrorCodes, EveryCodeHasItsTextAndStatus) {
  struct Row {
    ApiErrorCode code;
    const char* text;
    unsigned status;
  };
  const Row rows[] = {
      {ApiErrorCode::ProfileNotFound, "PROFILE_NOT_FOUND", 404},
      {ApiErrorCode::InvalidGeometry, "INVALID_GEOMETRY", 422},
      {ApiErrorCode::SurfaceTooClose, "SURFACE_TOO_CLOSE", 422},
      {ApiErrorCode::UnsupportedSchemaVersion, "UNSUPPORTED_SCHEMA_VERSION", 422},
      {ApiErrorCode::CalibrationRequiresStandalone, "CALIBRATION_REQUIRES_STANDALONE", 409},
      {ApiErrorCode::ContentNotFound, "CONTENT_NOT_FOUND", 404},
      {ApiErrorCode::AspectRatioMismatch, "ASPECT_RATIO_MISMATCH", 422},
      {ApiErrorCode::DuplicateContent, "DUPLICATE_CONTENT", 409},
      {ApiErrorCode::NoContentLoaded, "NO_CONTENT_LOADED", 409},
      {ApiErrorCode::NotPlaying, "NOT_PLAYING", 409},
      {ApiErrorCode::InvalidSeek, "INVALID_SEEK", 400},
      {ApiErrorCode::ImageNoSeek, "IMAGE_NO_SEEK", 409},
      {ApiErrorCode::NoScheduleActive, "NO_SCHEDULE_ACTIVE", 409},
      {ApiErrorCode::InvalidRequest, "INVALID_REQUEST", 400},
      {ApiErrorCode::Unauthorized, "UNAUTHORIZED", 401},
      {ApiErrorCode::YtdlpNotFound, "YTDLP_NOT_FOUND", 503},
      {ApiErrorCode::FfmpegNotFound, "FFMPEG_NOT_FOUND", 503},
      {ApiErrorCode::DiskFull, "DISK_FULL", 500},
      {ApiErrorCode::AlreadyAttached, "ALREADY_ATTACHED", 409},
      {ApiErrorCode::NotAttached, "NOT_ATTACHED", 409},
      {ApiErrorCode::MissingSphericalMetadata, "MISSING_SPHERICAL_METADATA", 422},
      {ApiErrorCode::VideoNotAvailable, "VIDEO_NOT_AVAILABLE", 503},
      {ApiErrorCode::InstanceAlreadyRunning, "INSTANCE_ALREADY_RUNNING", 409},
      {ApiErrorCode::PortInUse, "PORT_IN_USE", 409},
      {ApiErrorCode::GpuInitFailed, "GPU_INIT_FAILED", 500},
      {ApiErrorCode::ShuttingDown, "SHUTTING_DOWN", 503},
  };
  ASSERT_EQ(std::size(rows), api_error_code_count);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.text);
    EXPECT_EQ(static_cast<std::size_t>(r.code), i);
    EXPECT_EQ(api_error_code_text(r.code), r.text);
    EXPECT_EQ(api_error_status(r.code), r.status);
    EXPECT_EQ(parse_api_error_code(r.text), r.code);
    const Response resp = render_api_error(new_api_error(r.code, "m"));
    EXPECT_EQ(resp.status, r.status);
    EXPECT_EQ(resp.headers.first("Content-Type"), "application/json");
    EXPECT_EQ(resp.body, std::string(R"({"error":{"code":")") + r.text + R"(","message":"m"}})");
  }
  EXPECT_EQ(parse_api_error_code("shutting_down"), std::nullopt);
}

TEST(ApiErrorEnvelope, DetailsOnlyWhenSetAndAfterMessage) {
  EXPECT_EQ(error_envelope(new_api_error(ApiErrorCode::ContentNotFound, "Content not found")),
            R"({"error":{"code":"CONTENT_NOT_FOUND","message":"Content not found"}})");

  ApiError null_details{ApiErrorCode::InvalidRequest, "bad", nlohmann::json(nullptr)};
  EXPECT_EQ(error_envelope(null_details),
            R"({"error":{"code":"INVALID_REQUEST","message":"bad","details":null}})");

  ApiError obj{ApiErrorCode::InvalidGeometry, "x", nlohmann::json{{"surface", "front"}, {"a", {1, 2.5}}}};
  EXPECT_EQ(
      error_envelope(obj),
      R"({"error":{"code":"INVALID_GEOMETRY","message":"x","details":{"a":[1,2.5],"surface":"front"}}})");
}

TEST(ApiErrorEnvelope, MessagesAreEscapedAndKeepUtf8) {
  const ApiError e = new_api_error(ApiErrorCode::InvalidRequest, "say \"hi\"\\ \n\t\x01 caf\xC3\xA9");
  const std::string body = error_envelope(e);
  EXPECT_EQ(body,
            "{\"error\":{\"code\":\"INVALID_REQUEST\",\"message\":\"say \\\"hi\\\"\\\\ \\n\\t\\u0001 "
            "caf\xC3\xA9\"}}");
  const auto parsed = nlohmann::json::parse(body);
  EXPECT_EQ(parsed["error"]["message"], e.message);

  // A message that is not valid UTF-8 still yields valid JSON.
  const std::string bad = error_envelope(new_api_error(ApiErrorCode::InvalidRequest,
                                                       "a\xFF"
                                                       "b"));
  EXPECT_TRUE(nlohmann::json::accept(bad));
}

TEST(ApiErrorText, CodeInBracketsThenMessage) {
  const ApiError e = new_api_error(ApiErrorCode::ShuttingDown, "Runtime is shutting down");
  EXPECT_EQ(e.to_string(), "[SHUTTING_DOWN] Runtime is shutting down");
  EXPECT_EQ(fmt::format("{}", e), "[SHUTTING_DOWN] Runtime is shutting down");
}

}  // namespace
}  // namespace ostrel::api
