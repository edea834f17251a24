#include "video_stream/local_projection.h"

#include <cmath>

#include <fmt/format.h>

#include "util/log.h"
#include "video_stream/log_target.h"
#include "video_stream/pipeline.h"
#include "video_stream/probe.h"

namespace ostrel::video_stream {

namespace {

std::uint32_t lift(std::uint32_t x) { return x < 3 ? 2u : x; }
std::uint32_t even(std::uint32_t x) { return lift(x) & ~1u; }

// Files without metadata whose picture is about 2:1 or 15:8 may be EAC: a cube layout read as
// equirectangular shows a hard seam between its left and right edges, its v360 conversion none.
std::optional<VideoProjection> sample_for_eac(const LocalProjectionInputs& in) {
  const std::string flat = fmt::format("scale={}:{}", kProbeFrameWidth, kProbeFrameHeight);
  const std::string eac = fmt::format("v360=eac:e:w={}:h={}", kProbeFrameWidth, kProbeFrameHeight);
  for (const double t : {60.0, 30.0, 15.0, 5.0}) {
    const auto a = extract_probe_frame(in.ffmpeg, in.path, t, flat);
    if (!a) continue;
    const auto b = extract_probe_frame(in.ffmpeg, in.path, t, eac);
    if (!b) continue;
    const FrameBrightness light = frame_brightness(*a);
    if (light.mean < 0.02 || light.variance < 0.002) {
      log::info(kTarget,
                "Local projection probe: skipping dark/flat frame at {:.1f}s (mean={:.4f}, var={:.4f}) ({})",
                t, light.mean, light.variance, in.path);
      continue;
    }
    const double raw = seam_score(*a);
    const double converted = seam_score(*b);
    log::info(
        kTarget,
        "Local projection probe @ {:.1f}s: raw seam={:.4f}, eac seam={:.4f}, mean={:.4f}, var={:.4f} ({})", t,
        raw, converted, light.mean, light.variance, in.path);
    if (raw > converted + 0.015) {
      log::info(kTarget, "Local projection sampling override: {} -> {} ({})",
                projection_name(VideoProjection::FlatUnknown), projection_name(VideoProjection::Eac),
                in.path);
      return VideoProjection::Eac;
    }
  }
  return std::nullopt;
}

}  // namespace

VideoProjection choose_local_projection(const LocalProjectionInputs& in) {
  VideoProjection projection = classify_projection(in.format_note, in.format_id, in.stereo_layout,
                                                   in.side_data, in.stereo3d, in.width, in.height);
  if (in.projection_hint) {
    // Only the exact ids count; FlatUnknown has none, so a hint never makes a video flat.
    if (const auto hinted = projection_from_text_id(*in.projection_hint)) {
      log::info(kTarget, "Local projection preload override: {} -> {} ({})", projection_name(projection),
                projection_name(*hinted), in.path);
      projection = *hinted;
    }
  }
  if (projection == VideoProjection::EacSideBySideStereo &&
      needs_sbs_disambiguation(in.format_note, in.format_id, in.side_data)) {
    if (const auto answer = disambiguate_sbs_projection(in.ffmpeg, in.path, in.width, in.height)) {
      log::info(kTarget, "Local projection override: {} -> {} ({}x{}, format_note={})",
                projection_name(projection), projection_name(*answer), in.width, in.height,
                debug_optional(in.format_note));
      projection = *answer;
    }
  }
  if (projection == VideoProjection::FlatUnknown && !in.format_note && !in.stereo_layout && !in.side_data) {
    const double r = static_cast<double>(in.width) / std::max<double>(in.height, 1.0);
    if (std::abs(r - 2.0) < 0.12 || std::abs(r - 1.875) < 0.12) {
      if (const auto sampled = sample_for_eac(in)) projection = *sampled;
    }
  }
  log::info(kTarget,
            "Local video projection classified as {} ({}x{}, format_id={}, format_note={}, stereo_layout={}, "
            "side_data={}, stereo3d={})",
            projection_name(projection), in.width, in.height, debug_optional(in.format_id),
            debug_optional(in.format_note), debug_optional(in.stereo_layout), debug_optional(in.side_data),
            debug_optional(in.stereo3d));
  return projection;
}

namespace {

// The layout line of each projection, for a local file and for a stream: (source width, height,
// decoded width, height).
struct PlanLines {
  VideoProjection projection;
  std::string_view local, stream;
};
constexpr PlanLines kPlanLines[] = {
    {VideoProjection::Equirect, "Local equirectangular ({}x{}) — decode as {}x{}",
     "Equirectangular 360 video ({}x{}) — decode as {}x{}"},
    {VideoProjection::Eac, "Local EAC 360 video ({}x{}) — converting to equirectangular {}x{}",
     "EAC 360 video ({}x{}) — converting to equirectangular {}x{}"},
    {VideoProjection::EacSideBySideStereo,
     "Local EAC Side-by-Side Stereo 360 video ({}x{}) — crop left eye and convert to equirectangular {}x{}",
     "EAC Side-by-Side Stereo 360 video ({}x{}) — crop left eye and convert to equirectangular {}x{}"},
    {VideoProjection::YoutubeMeshEacSbsRotated,
     "Local YouTube legacy stereo EAC mesh ({}x{}) — crop left eye, restore rotated EAC, convert to "
     "equirectangular {}x{}",
     "YouTube legacy stereo EAC mesh ({}x{}) — crop left eye, restore rotated EAC, convert to "
     "equirectangular {}x{}"},
    {VideoProjection::EacTopBottomStereo,
     "Local EAC Top-Bottom Stereo 360 video ({}x{}) — crop top eye and convert to equirectangular {}x{}",
     "EAC Top-Bottom Stereo 360 video ({}x{}) — crop top eye and convert to equirectangular {}x{}"},
    {VideoProjection::TopBottomStereo, "Local top-bottom stereo ({}x{}) — cropping top half → {}x{}",
     "Top-bottom stereo 360 video ({}x{}) — cropping top half (left eye) → {}x{}"},
    {VideoProjection::SideBySideStereo, "Local side-by-side stereo ({}x{}) — cropping left half → {}x{}",
     "Side-by-side stereo 360 video ({}x{}) — cropping left half (left eye) → {}x{}"},
    {VideoProjection::DualFisheye, "Local dual fisheye ({}x{}) — applying v360=dfisheye:e → {}x{}",
     "Dual fisheye 360 video ({}x{}) — applying v360=dfisheye:e → {}x{}"},
};

void log_decode_plan(const LocalDecodePlan& plan, std::uint32_t w, std::uint32_t h, DecodeSource source) {
  for (const auto& row : kPlanLines) {
    if (row.projection != plan.projection) continue;
    const std::string_view text = source == DecodeSource::Local ? row.local : row.stream;
    log::info(kTarget, "{}", fmt::format(fmt::runtime(text), w, h, plan.width, plan.height));
  }
  const std::string_view label = source == DecodeSource::Local ? "Local" : "Stream";
  log::info(kTarget, "{} ffmpeg filter for {}: {}", label, projection_name(plan.projection),
            plan.filter ? *plan.filter : std::string("<none>"));
}

}  // namespace

std::optional<LocalDecodePlan> local_decode_plan(VideoProjection projection, std::uint32_t w, std::uint32_t h,
                                                 DecodeSource source) {
  LocalDecodePlan plan;
  plan.projection = projection;
  const std::uint32_t half_w = w / 2;
  const std::uint32_t half_h = h / 2;
  using P = VideoProjection;
  switch (projection) {
    case P::Equirect:
      plan.width = even(w);
      plan.height = even(h);
      plan.filter = append_scale_filter(std::nullopt, w, h, plan.width, plan.height);
      break;
    case P::Eac:
      plan.width = even(w);
      plan.height = even(lift(w) / 2);
      plan.filter = fmt::format("v360=eac:e:w={}:h={}", plan.width, plan.height);
      break;
    case P::EacSideBySideStereo:
      plan.width = even(half_w);
      plan.height = even(lift(half_w) / 2);
      plan.filter = fmt::format("crop={}:{}:0:0,v360=eac:e:w={}:h={}", half_w, h, plan.width, plan.height);
      break;
    case P::YoutubeMeshEacSbsRotated: {
      plan.width = even(w);
      plan.height = even(lift(w) / 2);
      const std::uint32_t c = even(half_w);
      const std::uint32_t s = (lift(half_w) / 2 + c) & ~1u;
      plan.filter = fmt::format("crop={}:{}:0:0,scale={}:{}:flags=bicubic,transpose=1,v360=eac:e:w={}:h={}",
                                c, h, c, s, plan.width, plan.height);
      break;
    }
    case P::EacTopBottomStereo:
      plan.width = even(w);
      plan.height = even(lift(w) / 2);
      plan.filter = fmt::format("crop={}:{}:0:0,v360=eac:e:w={}:h={}", w, half_h, plan.width, plan.height);
      break;
    case P::TopBottomStereo:
      plan.width = even(w);
      plan.height = even(lift(w) / 2);
      plan.filter =
          append_scale_filter(fmt::format("crop={}:{}:0:0", w, half_h), w, half_h, plan.width, plan.height);
      break;
    case P::SideBySideStereo:
      plan.width = even(half_w);
      plan.height = even(h);
      plan.filter =
          append_scale_filter(fmt::format("crop={}:{}:0:0", half_w, h), half_w, h, plan.width, plan.height);
      break;
    case P::DualFisheye:
      plan.width = even(w);
      plan.height = even(lift(w) / 2);
      plan.filter = fmt::format("v360=dfisheye:e:w={}:h={}:ih_fov=190:iv_fov=190", plan.width, plan.height);
      break;
    case P::FlatUnknown:
      return std::nullopt;
  }
  log_decode_plan(plan, w, h, source);
  return plan;
}

}  // namespace ostrel::video_stream
