// The CPU remap of video frames onto the walls: its tables and sampling against the reference
// maths (the wall's own geometry, float bilinear sampling, the colour formula), the frame
// coordinates of the display's known directions, and the walls it draws against the sphere
// shader's on the offscreen renderer (a still frame agrees to at least 40 dB on every wall).
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "renderer/passes/video_remap.h"
#include "renderer/renderer.h"
#include "renderer_video/padded_nv12_reference.h"
#include "wizard/wizard.h"

namespace ostrel::renderer {
namespace {

// A frame with gradients, fine stripes and a few sharp edges in both planes.
std::vector<std::uint8_t> patterned_nv12(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 3 / 2);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const double wave = 60.0 * std::sin(x * 0.35) * std::cos(y * 0.21);
      out[std::size_t{y} * w + x] = static_cast<std::uint8_t>(
          std::clamp(30.0 + 180.0 * x / w + wave + ((x / 8 + y / 8) % 2) * 15.0, 16.0, 235.0));
    }
  std::uint8_t* uv = out.data() + std::size_t{w} * h;
  for (std::uint32_t y = 0; y < h / 2; ++y)
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      uv[(std::size_t{y} * (w / 2) + x) * 2] = static_cast<std::uint8_t>(64 + (x * 128) / (w / 2));
      uv[(std::size_t{y} * (w / 2) + x) * 2 + 1] = static_cast<std::uint8_t>(y < h / 4 ? 90 : 170);
    }
  return out;
}

// The sphere shader's steps in floats: linear sampling of a plane at a frame coordinate, with
// repeat across and clamp-to-edge down.
double sample(const std::uint8_t* plane, int w, int h, int channels, int channel, double u, double v) {
  const double tx = u * w - 0.5, ty = std::clamp(v * h - 0.5, 0.0, h - 1.0);
  const int x0 = static_cast<int>(std::floor(tx)), y0 = static_cast<int>(std::floor(ty));
  const double fx = tx - x0, fy = ty - y0;
  const auto at = [&](int x, int y) {
    x = ((x % w) + w) % w;
    y = std::clamp(y, 0, h - 1);
    return static_cast<double>(plane[(static_cast<std::size_t>(y) * w + x) * channels + channel]);
  };
  return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
         (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
}

std::array<double, 3> reference_rgb(const std::vector<std::uint8_t>& nv12, int w, int h, EquirectUv c) {
  const double y = sample(nv12.data(), w, h, 1, 0, c.u, c.v) / 255.0;
  const double cb = sample(nv12.data() + std::size_t(w) * h, w / 2, h / 2, 2, 0, c.u, c.v) / 255.0;
  const double cr = sample(nv12.data() + std::size_t(w) * h, w / 2, h / 2, 2, 1, c.u, c.v) / 255.0;
  const double yy = 1.164383 * (y - 0.0625), u = cb - 0.5, v = cr - 0.5;
  const auto byte = [](double x) { return std::clamp(x, 0.0, 1.0) * 255.0; };
  return {byte(yy + 1.792741 * v), byte(yy - 0.213249 * u - 0.532909 * v), byte(yy + 2.112402 * u)};
}

// The direction through pixel (px, py) of a wall from its corners alone: the point on the wall,
// turned from the view's axes into the room's (the transpose of the view rotation).
EquirectDir direction_from_corners(const profile::Surface& wall, const ViewState& view, std::uint32_t w,
                                   std::uint32_t h, std::uint32_t px, std::uint32_t py) {
  const auto c = adjusted_surface_corners(wall, view.eye_level_offset_m);
  const auto& tl = c[profile::kTopLeft];
  const auto& tr = c[profile::kTopRight];
  const auto& bl = c[profile::kBottomLeft];
  const double s = (px + 0.5) / w, t = (py + 0.5) / h;
  std::array<double, 3> p{};
  for (int i = 0; i < 3; ++i) p[i] = tl[i] + s * (tr[i] - tl[i]) + t * (bl[i] - tl[i]);
  const Mat4 rot = view_rotation(view_heading(view), view.pitch_deg);
  std::array<double, 3> d{};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) d[r] += mat4_at(rot, k, r) * p[k];
  return {static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])};
}

struct RemapCase {
  const char* name;
  std::uint32_t frame_w, frame_h;
  VideoParams params;
  float zoom;
  float yaw_deg;
  float pitch_deg;
};

TEST(VideoRemap, WallPicturesFollowTheReferenceMaths) {
  const RemapCase cases[] = {
      {"equirect ahead", 96, 48, {}, 1.0f, 0.0f, 0.0f},
      {"equirect seam across the front wall, turned a quarter", 96, 48, {0.25f, 0, 0}, 1.0f, 180.0f, 0.0f},
      {"equirect looking up at the clamped top rows", 96, 48, {}, 1.0f, 30.0f, 80.0f},
      {"equirect zoomed in", 96, 48, {}, 1.6f, -20.0f, 10.0f},
      {"equirect top and bottom", 96, 96, {0.0f, 0, 2}, 1.0f, 0.0f, -30.0f},
      {"cubemap", 96, 64, {0.0f, 1, 0}, 1.0f, 45.0f, 20.0f},
      {"cubemap side by side", 128, 96, {0.0f, 1, 1}, 1.0f, 0.0f, 0.0f},
  };
  const auto room = wizard::three_wall_room_profile();
  RowWorkers workers(2);
  constexpr std::uint32_t kW = 47, kH = 27;  // rows of bands leave pixels for the scalar tail
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto nv12 = patterned_nv12(c.frame_w, c.frame_h);
    Nv12View frame;
    ASSERT_TRUE(frame.assign(nv12, c.frame_w, c.frame_h));
    ViewState view;
    view.yaw_deg = c.yaw_deg;
    view.pitch_deg = c.pitch_deg;
    for (const auto& wall : room.surfaces) {
      SCOPED_TRACE(profile::surface_role_display_text(wall.role));
      const auto mvp = surface_view_projection(view, wall);
      ASSERT_TRUE(mvp.has_value());
      WallTable table;
      EXPECT_TRUE(update_wall_table(table, {*mvp, kW, kH, c.zoom, c.params, c.frame_w, c.frame_h}, workers));
      EXPECT_FALSE(update_wall_table(table, {*mvp, kW, kH, c.zoom, c.params, c.frame_w, c.frame_h}, workers));
      std::vector<std::uint8_t> rgba(std::size_t{kW} * kH * 4);
      remap_wall(frame, table, rgba, PixelOrder::Rgba, workers);
      double worst = 0, sum = 0;
      for (std::uint32_t py = 0; py < kH; ++py)
        for (std::uint32_t px = 0; px < kW; ++px) {
          const auto d = direction_from_corners(wall, view, kW, kH, px, py);
          const auto expected =
              reference_rgb(nv12, static_cast<int>(c.frame_w), static_cast<int>(c.frame_h),
                            video_frame_coordinate(d, c.params, c.zoom, c.frame_w, c.frame_h));
          for (int k = 0; k < 3; ++k) {
            const double diff = std::fabs(rgba[(std::size_t{py} * kW + px) * 4 + k] - expected[k]);
            worst = std::max(worst, diff);
            sum += diff;
          }
          EXPECT_EQ(rgba[(std::size_t{py} * kW + px) * 4 + 3], 255);
        }
      // Weights of 1/256 texel and 8-bit results: a few levels at the most, under one on average.
      EXPECT_LE(worst, 4.0);
      EXPECT_LT(sum / (kW * kH * 3), 0.75);
    }
  }
}

TEST(VideoRemap, BlueAndRedSwapPlacesForBgraPictures) {
  const auto nv12 = patterned_nv12(32, 16);
  Nv12View frame;
  ASSERT_TRUE(frame.assign(nv12, 32, 16));
  std::vector<TexelCoord> coords;
  for (int i = 0; i < 37; ++i) coords.push_back({(i * 211) % (32 * 256) - 128, (i * 97) % (15 * 256)});
  std::vector<std::uint8_t> rgba(coords.size() * 4), bgra(coords.size() * 4);
  remap_pixels(frame, coords, rgba.data(), PixelOrder::Rgba);
  remap_pixels(frame, coords, bgra.data(), PixelOrder::Bgra);
  for (std::size_t i = 0; i < coords.size(); ++i) {
    EXPECT_EQ(rgba[i * 4], bgra[i * 4 + 2]);
    EXPECT_EQ(rgba[i * 4 + 1], bgra[i * 4 + 1]);
    EXPECT_EQ(rgba[i * 4 + 2], bgra[i * 4]);
  }
}

// Sampling the frame where it lies gives the bytes the padded copy gave, at every side: the
// footprint's left texel at the first and last columns and the wrap between them, the first and
// last rows and a lower neighbour past the last row; in whole groups of eight and in the tail,
// on frames whose chroma rows are even, odd and one pair wide.
TEST(VideoRemap, InPlaceSamplingMatchesThePaddedCopyAtEverySide) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{16, 8}, {34, 6}, {2, 2}};
  std::mt19937 random(7);
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    const auto nv12 = patterned_nv12(w, h);
    Nv12View frame;
    ASSERT_TRUE(frame.assign(nv12, w, h));
    padded_reference::PaddedNv12 padded;
    padded.assign(nv12, w, h);
    const std::int32_t sx = static_cast<std::int32_t>(w) * 256, sy = static_cast<std::int32_t>(h) * 256;
    std::vector<std::int32_t> xs{-128, -1,       0,        1,        127,      255,     256,
                                 511,  sx - 512, sx - 300, sx - 256, sx - 200, sx - 129};
    std::vector<std::int32_t> ys{0, 1, 128, 255, 256, sy - 300, sy - 256, sy - 255, sy - 100, sy - 1};
    std::erase_if(xs, [&](std::int32_t x) { return x < -128 || x >= sx - 128; });
    std::erase_if(ys, [&](std::int32_t y) { return y < 0 || y >= sy; });
    std::vector<TexelCoord> coords;
    // First, on each of those rows, groups of eight clear of the sides (taken whole by the
    // vector path), then the sides, then anywhere.
    for (const auto y : ys)
      for (std::int32_t k = 0; k < 8 && sx >= 8 * 256; ++k) coords.push_back({512 + k * 37, y});
    for (const auto y : ys)
      for (const auto x : xs) coords.push_back({x, y});
    std::uniform_int_distribution<std::int32_t> any_x(-128, sx - 129), any_y(0, sy - 1);
    for (int i = 0; i < 203; ++i) coords.push_back({any_x(random), any_y(random)});
    for (const PixelOrder order : {PixelOrder::Rgba, PixelOrder::Bgra}) {
      std::vector<std::uint8_t> got(coords.size() * 4), want(coords.size() * 4);
      remap_pixels(frame, coords, got.data(), order);
      padded_reference::remap_pixels(padded, coords, want.data(), order);
      EXPECT_EQ(got, want);
      // One entry at a time: the plain path alone.
      for (std::size_t i = 0; i < coords.size(); ++i) {
        remap_pixels(frame, std::span(coords).subspan(i, 1), got.data() + i * 4, order);
        padded_reference::remap_pixels(padded, std::span(coords).subspan(i, 1), want.data() + i * 4, order);
      }
      EXPECT_EQ(got, want);
    }
  }
}

TEST(VideoRemap, RefusesFramesItCannotSample) {
  Nv12View frame;
  const std::vector<std::uint8_t> bytes(64 * 32 * 3 / 2);
  EXPECT_FALSE(frame.assign(bytes, 63, 32));
  EXPECT_FALSE(frame.assign(bytes, 64, 0));
  EXPECT_FALSE(frame.assign(std::span(bytes).first(bytes.size() - 1), 64, 32));
  EXPECT_TRUE(frame.empty());
  EXPECT_TRUE(frame.assign(bytes, 64, 32));
  EXPECT_EQ(frame.width(), 64u);
}

TEST(VideoRemap, FrameCoordinatesOfKnownDirections) {
  struct Case {
    const char* name;
    EquirectDir d;
    VideoParams params;
    std::uint32_t w, h;
    float u, v;
  };
  const float diag = 1.0f / std::sqrt(3.0f);
  const Case cases[] = {
      {"equirect ahead", {0, 0, -1}, {}, 64, 32, 0.5f, 0.5f},
      {"equirect ahead turned a quarter", {0, 0, -1}, {0.25f, 0, 0}, 64, 32, 0.75f, 0.5f},
      {"equirect to the right", {1, 0, 0}, {}, 64, 32, 0.75f, 0.5f},
      {"cubemap ahead: front face centre", {0, 0, -1}, {0.0f, 1, 0}, 96, 64, 0.5f, 0.25f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto uv = video_frame_coordinate(c.d, c.params, 1.0f, c.w, c.h);
    EXPECT_NEAR(uv.u, c.u, 1e-5);
    EXPECT_NEAR(uv.v, c.v, 1e-5);
  }
  // Straight up is on the up face: the right column of the bottom row.
  const auto up = video_frame_coordinate({0, 1, 0}, {0.0f, 1, 0}, 1.0f, 96, 64);
  EXPECT_GT(up.u, 2.0f / 3.0f);
  EXPECT_GT(up.v, 0.5f);
  // On the cube's diagonal the right face wins.
  const auto corner = video_frame_coordinate({diag, -diag, diag}, {0.0f, 1, 0}, 1.0f, 96, 64);
  EXPECT_GT(corner.u, 2.0f / 3.0f);
  EXPECT_LT(corner.v, 0.5f);
  // Side by side on 3840 x 2160: the left eye only.
  for (const EquirectDir d :
       {EquirectDir{0, 0, -1}, EquirectDir{1, 0, 0}, EquirectDir{0, 1, 0}, EquirectDir{0, 0, 1}})
    EXPECT_LT(video_frame_coordinate(d, {0.0f, 1, 1}, 1.0f, 3840, 2160).u, 0.5f);
}

// A frame handed over with its owner is sampled where it lies and held only while it is shown;
// one without is copied. Both give the same walls.
TEST(VideoRemap, AFrameWithItsOwnerIsSampledInPlaceAndLetGoWhenReplaced) {
  auto created = Renderer::create_offscreen(wizard::three_wall_room_profile(), 480, 270);
  if (!created) GTEST_SKIP() << "no offscreen renderer here: " << created.error();
  Renderer& r = *created;
  r.video.set_sampling(VideoSampling::CpuRemap);
  const auto draw = [&] {
    auto encoder = r.device.create_command_encoder("frame_enc");
    compose_frame(r, FrameInputs{}, r.offscreen_target_view(), encoder);
    r.queue.submit(std::move(encoder));
    return r.queue.read_texture(*r.offscreen_target);
  };
  const auto owned = std::make_shared<const std::vector<std::uint8_t>>(patterned_nv12(64, 32));
  ASSERT_TRUE(upload_video_frame(r, 64, 32, *owned, 0.0f, 0, 0, owned));
  EXPECT_EQ(r.video.remap_state().frame.luma(), owned->data());
  EXPECT_EQ(owned.use_count(), 2);
  const auto in_place = draw();

  ASSERT_TRUE(upload_video_frame(r, 64, 32, *owned, 0.0f, 0, 0));
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_NE(r.video.remap_state().frame.luma(), owned->data());
  EXPECT_EQ(draw(), in_place);

  ASSERT_TRUE(upload_video_frame(r, 64, 32, *owned, 0.0f, 0, 0, owned));
  clear_video_frames(r);
  EXPECT_EQ(owned.use_count(), 1);
}

// ---- Against the sphere shader -------------------------------------------------------------------

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::uint32_t stride_px,
            const std::array<float, 4>& rect) {
  double sum = 0;
  std::size_t n = 0;
  const auto rows = static_cast<std::uint32_t>(a.size() / 4 / stride_px);
  const auto y_end = std::min(static_cast<std::uint32_t>(rect[1] + rect[3]), rows);
  const auto x_end = std::min(static_cast<std::uint32_t>(rect[0] + rect[2]), stride_px);
  for (auto y = static_cast<std::uint32_t>(rect[1]); y < y_end; ++y)
    for (auto x = static_cast<std::uint32_t>(rect[0]); x < x_end; ++x)
      for (int k = 0; k < 3; ++k) {
        const std::size_t i = (std::size_t{y} * stride_px + x) * 4 + k;
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
        ++n;
      }
  const double mse = sum / std::max<std::size_t>(n, 1);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(VideoRemap, WallsAgreeWithTheSphereShader) {
  constexpr std::uint32_t kTargetW = 960, kTargetH = 540;
  auto created = Renderer::create_offscreen(wizard::three_wall_room_profile(), kTargetW, kTargetH);
  if (!created) GTEST_SKIP() << "no offscreen renderer here: " << created.error();
  Renderer& r = *created;
  struct Case {
    const char* name;
    std::uint32_t w, h;
    VideoParams params;
    FrameView view;
  };
  FrameView turned;
  turned.yaw_degrees = 170.0f;
  turned.pitch_degrees = 25.0f;
  FrameView zoomed;
  zoomed.content_zoom = 1.4f;
  zoomed.yaw_degrees = -35.0f;
  const Case cases[] = {
      {"equirect", 1024, 512, {}, {}},
      {"equirect across the seam, looking up", 1024, 512, {}, turned},
      {"equirect zoomed", 1024, 512, {}, zoomed},
      {"cubemap", 768, 512, {0.0f, 1, 0}, turned},
  };
  // The renderer's own target takes the pictures as they are (the right wall's cut at the
  // target's edge in the second room); a target in another format gets them drawn.
  const gpu::Texture plain =
      r.device.create_texture({"plain_target",
                               {kTargetW, kTargetH},
                               1,
                               1,
                               gpu::TextureFormat::Rgba8Unorm,
                               gpu::TextureUsage::kRenderAttachment | gpu::TextureUsage::kCopySrc});
  const gpu::Texture own = *r.offscreen_target;
  const auto room = r.profile;
  auto shifted = room;
  for (auto& wall : shifted.surfaces)
    if (wall.role == profile::SurfaceRole::RightWall) wall.viewport_rect.x += 200;
  const std::array<std::pair<const gpu::Texture*, const profile::RoomProfile*>, 3> runs{
      {{&own, &room}, {&own, &shifted}, {&plain, &room}}};
  for (const auto& [target, profile] : runs) {
    SCOPED_TRACE(gpu::format_name(target->format()));
    SCOPED_TRACE(profile == &shifted ? "right wall past the edge" : "walls side by side");
    r.update_profile(*profile);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto nv12 = patterned_nv12(c.w, c.h);
      const auto draw = [&](VideoSampling sampling) {
        r.video.set_sampling(sampling);
        upload_video_frame(r, c.w, c.h, nv12, c.params.uv_u_offset, c.params.projection_type,
                           c.params.stereo_mode);
        auto encoder = r.device.create_command_encoder("frame_enc");
        FrameInputs inputs;
        inputs.view = c.view;
        compose_frame(r, inputs, gpu::TextureView(*target), encoder);
        r.queue.submit(std::move(encoder));
        return r.queue.read_texture(*target);
      };
      const auto shader = draw(VideoSampling::SphereShader);
      const auto remapped = draw(VideoSampling::CpuRemap);
      ASSERT_EQ(shader.size(), remapped.size());
      for (const auto* wall : r.enabled_surfaces()) {
        SCOPED_TRACE(profile::surface_role_display_text(wall->role));
        const auto rect = surface_viewport_px(r.profile, *wall, {kTargetW, kTargetH});
        ASSERT_GT(rect[2], 0.0f);
        EXPECT_GE(psnr(shader, remapped, kTargetW, rect), 40.0);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::renderer
