// The consumer routes' answers: a refusal of the shared-frame rules as its API error, and the
// state report.
#include <gtest/gtest.h>

#include "api/intuiface/intuiface.h"

namespace ostrel::api {
namespace {

using dxgi_bridge::SharedTextureInfo;
using dxgi_bridge::SharedTextureState;

SharedTextureInfo pair_in(SharedTextureState state, bool attached, std::uint64_t handle_a = 0x1a) {
  SharedTextureInfo info;
  info.state = state;
  info.consumer_attached = attached;
  info.handle_a = handle_a;
  info.handle_b = 0x2b;
  info.handle_generation = 1;
  return info;
}

TEST(IntuifaceConsumer, RefusalsAnswerWithTheirCodeAndSentence) {
  struct Case {
    dxgi_bridge::ConsumerRefusal refusal;
    ApiErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {dxgi_bridge::ConsumerRefusal::AlreadyAttached, ApiErrorCode::AlreadyAttached,
       "A consumer is already attached"},
      {dxgi_bridge::ConsumerRefusal::NotAttached, ApiErrorCode::NotAttached, "No consumer attached"},
      {dxgi_bridge::ConsumerRefusal::NotPublished, ApiErrorCode::InvalidRequest,
       "Shared textures are not published yet"},
  };
  for (const auto& c : cases) {
    const ApiError error = consumer_api_error(c.refusal);
    EXPECT_EQ(error.code, c.code) << c.message;
    EXPECT_EQ(error.message, c.message);
  }
}

TEST(IntuifaceConsumer, StateReportListsItsMembersInOrderWithASignedHighPart) {
  SharedTextureInfo info;
  EXPECT_EQ(intuiface_state_text(info),
            R"({"shared_texture_state":"unavailable","handle_a":0,"handle_b":0,"handle_generation":0,)"
            R"("texture_width":0,"texture_height":0,"texture_format":"","adapter_luid_low":0,)"
            R"("adapter_luid_high":0,"runtime_pid":0})");
  info = pair_in(SharedTextureState::Published, false, 4294967295u);
  info.texture_width = 320;
  info.texture_height = 180;
  info.texture_format = "bgra8_unorm";
  info.adapter_luid_low = 7;
  info.adapter_luid_high = -2;
  info.runtime_pid = 4242;
  EXPECT_EQ(
      intuiface_state_text(info),
      R"({"shared_texture_state":"published","handle_a":4294967295,"handle_b":43,"handle_generation":1,)"
      R"("texture_width":320,"texture_height":180,"texture_format":"bgra8_unorm","adapter_luid_low":7,)"
      R"("adapter_luid_high":-2,"runtime_pid":4242})");
}

}  // namespace
}  // namespace ostrel::api
