// The three forwarded-touch routes called directly: the command each sends, the canvas-width
// refusal and the body reader's refusals (nothing sent).
#include <string>

#include <gtest/gtest.h>

#include "api/view/view.h"
#include "support/api_handler.h"

namespace ostrel::api {
namespace {

using RC = runtime::RuntimeCommand;

TEST(TouchRoutes, SendTheirCommands) {
  test::ApiFixture f;
  EXPECT_EQ(f.call(forward_touch_start, "POST", "/api/v1/view/touch_start", R"({"x":10.5,"y":-3})").status,
            204);
  EXPECT_EQ(f.call(forward_touch_end, "POST", "/api/v1/view/touch_end", "[640, 360]").status, 204);
  EXPECT_EQ(f.call(forward_touch_delta, "POST", "/api/v1/view/touch_delta",
                   R"({"pixel_delta_x":100,"canvas_width":1000})")
                .status,
            204);
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_TRUE(sent[0].is<RC::TouchStart>());
  EXPECT_EQ(sent[0].get_if<RC::TouchStart>()->x, 10.5);
  EXPECT_EQ(sent[0].get_if<RC::TouchStart>()->y, -3.0);
  ASSERT_TRUE(sent[1].is<RC::TouchEnd>());
  EXPECT_EQ(sent[1].get_if<RC::TouchEnd>()->x, 640.0);
  ASSERT_TRUE(sent[2].is<RC::TouchDelta>());
  EXPECT_EQ(sent[2].get_if<RC::TouchDelta>()->pixel_delta_x, 100.0);
  EXPECT_EQ(sent[2].get_if<RC::TouchDelta>()->canvas_width, 1000.0);
}

TEST(TouchRoutes, RefusalsSendNothing) {
  const std::string canvas = R"({"error":{"code":"INVALID_SEEK","message":"canvas_width must be > 0"}})";
  const struct {
    test::AsyncHandler handler;
    std::string body;
    unsigned status;
    std::string answer;  // its start
  } cases[] = {
      {forward_touch_delta, R"({"pixel_delta_x":5,"canvas_width":0})", 400, canvas},
      {forward_touch_delta, R"({"pixel_delta_x":5,"canvas_width":-5})", 400, canvas},
      {forward_touch_delta, R"({"pixel_delta_x":5})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `canvas_width`"},
      {forward_touch_delta, "[5]", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct "
       "TouchDeltaRequest with 2 elements"},
      {forward_touch_start, "[1]", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct "
       "TouchEventRequest with 2 elements"},
      {forward_touch_end, R"({"x":1})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `y`"},
  };
  for (const auto& c : cases) {
    test::ApiFixture f;
    auto answer = f.call(c.handler, "POST", "/api/v1/view/touch", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_TRUE(answer.body.starts_with(c.answer)) << c.body << ": " << answer.body;
    EXPECT_TRUE(f.sent().empty()) << c.body;
  }
}

}  // namespace
}  // namespace ostrel::api
