// Sections: starting a download, the job routes, the library deletion, the request record.
#include "api/youtube/media.h"

#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/request_records.h"
#include "api/http/responses.h"
#include "api/http/shared_read.h"
#include "content/content.h"
#include "runtime/download_job.h"
#include "util/ascii.h"
#include "util/http_client.h"
#include "util/log.h"
#include "util/url_scheme.h"
#include "util/uuid.h"

namespace ostrel::api {

// The answer of the job list.
struct MediaJobList {
  std::vector<media_pipeline::MediaJob> jobs;
};

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::MediaJobList> {
  static const Record<ostrel::api::MediaJobList>& record() {
    using L = ostrel::api::MediaJobList;
    static const auto r = make_record<L>("MediaJobList", {field<&L::jobs>("jobs")});
    return r;
  }
};

namespace ostrel::api {
namespace fs = std::filesystem;
using media_pipeline::MediaJob;

namespace {

constexpr std::string_view kMediaTarget = "ostrel_runtime::api::media";

ApiError invalid_job_id() { return not_found("Invalid job ID"); }
ApiError job_not_found() { return not_found("Job not found"); }

struct JobHandles {
  runtime::MediaJobList jobs;
  std::shared_ptr<media_pipeline::DownloadRuns> runs;
};
JobHandles job_handles(const runtime::SharedState& s) { return {s.media_jobs, s.download_runs}; }

}  // namespace

// ---- Starting a download ------------------------------------------------------------------------

bool is_http_address(std::string_view url) {
  const std::size_t rest = util::http_scheme_length(url);
  if (rest == 0) return false;
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  const std::string_view after = url.substr(rest);
  const std::size_t host_end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, host_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty() && authority.front() != ':';
}

ApiError invalid_download_url() { return invalid("url must be an absolute http or https address"); }

boost::asio::awaitable<expected<void, ApiError>> check_outside_program_address(const ApiContext& context,
                                                                               std::string url) {
  auto overrides = co_await read_shared(context.state, [](const runtime::SharedState& s) {
    return util::loopback_resolve_overrides(s.config.test_resolve_overrides);
  });
  const auto checked = co_await run_blocking([&] { return util::check_outside_address(url, overrides); });
  if (!checked && checked.error() == util::local_destination_refused)
    co_return unexpected(invalid(fmt::format("url refused: {}", util::local_destination_refused)));
  co_return expected<void, ApiError>{};
}

expected<MediaJob, DownloadRefusal> start_download_job(const ApiContext& context, const std::string& url,
                                                       const std::string& quality, bool loop,
                                                       DownloadFolder folder) {
  struct Captured {
    std::optional<fs::path> ytdlp;
    fs::path media_dir;
    fs::path base_dir;
    JobHandles handles;
    std::vector<std::string> overrides;
  };
  const Captured c = context.state.with_read([&](const runtime::SharedState& s) {
    return Captured{s.tools.ytdlp, s.paths.media_dir,
                    folder == DownloadFolder::Temp ? s.paths.downloads_dir : s.paths.media_dir / "downloads",
                    job_handles(s), util::loopback_resolve_overrides(s.config.test_resolve_overrides)};
  });
  if (!c.ytdlp) return unexpected(DownloadRefusal::NoYtdlp);

  MediaJob job = media_pipeline::new_media_job(url);
  // In the list before its task starts, so a read right after the answer finds it.
  c.handles.jobs.with_write([&](std::vector<MediaJob>& list) { list.push_back(job); });
  runtime::DownloadJobInput input;
  input.url = url;
  input.quality = quality;
  input.ytdlp = *c.ytdlp;
  input.job_base_dir = c.base_dir;
  input.media_dir = c.media_dir;
  input.jobs = c.handles.jobs;
  input.state = context.state;
  input.loop = loop;
  input.resolve_overrides = c.overrides;
  runtime::spawn_download_job(job, std::move(input), c.handles.runs);
  return job;
}

Response media_job_response(const MediaJob& job) {
  return json_text_response(media_pipeline::serialize_download_job(job));
}

boost::asio::awaitable<HandlerResult> post_media_download(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body =
      co_await read_json_body<MediaDownloadRequest>(request, decode_json_record<MediaDownloadRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  if (!is_http_address(body->url)) co_return unexpected(invalid_download_url());
  if (auto allowed = co_await check_outside_program_address(*context, body->url); !allowed)
    co_return unexpected(std::move(allowed.error()));
  auto job = start_download_job(*context, body->url, body->quality, body->loop, DownloadFolder::Temp);
  if (!job) co_return unexpected(new_api_error(ApiErrorCode::YtdlpNotFound, "yt-dlp not found"));
  Response answer = media_job_response(*job);
  answer.status = 202;
  co_return Reply(std::move(answer));
}

// ---- The job routes -------------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> get_media_jobs(ApiRequest& request) {
  const auto copy = [](const runtime::SharedState& s) {
    return MediaJobList{s.media_jobs.with_read([](const std::vector<MediaJob>& list) { return list; })};
  };
  co_return co_await answer_from_shared(request, copy);
}

boost::asio::awaitable<HandlerResult> get_media_job(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const std::optional<Uuid> id = Uuid::parse(request.param("id").value_or(""));
  if (!id) co_return unexpected(invalid_job_id());
  const auto find = [&](const runtime::SharedState& s) {
    return s.media_jobs.with_read([&](const std::vector<MediaJob>& list) -> std::optional<MediaJob> {
      for (const MediaJob& job : list)
        if (job.id == *id) return job;
      return std::nullopt;
    });
  };
  const std::optional<MediaJob> job = co_await read_shared(context->state, find);
  if (!job) co_return unexpected(job_not_found());
  co_return Reply(media_job_response(*job));
}

boost::asio::awaitable<HandlerResult> delete_media_job(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const std::optional<Uuid> id = Uuid::parse(request.param("id").value_or(""));
  if (!id) co_return unexpected(invalid_job_id());
  const JobHandles handles = co_await read_shared(context->state, job_handles);
  // The task is only woken here; it ends yt-dlp and removes its folder on its own thread.
  if (runtime::cancel_download_job(handles.jobs, *handles.runs, *id) == runtime::CancelResult::NotFound)
    co_return unexpected(job_not_found());
  co_return Reply(no_content());
}

// ---- The library deletion -----------------------------------------------------------------------

namespace {

// True when the file's real path (links resolved) lies inside `folder`'s real path.
bool lies_inside(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  if (ec) return false;
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return false;
  auto f = real.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++f)
    if (f == real.end() || *f != *b) return false;
  return f != real.end();
}

// Deletes an item's file when it is one of the runtime's own copies; a path that leads elsewhere
// (an edited library file, a link out of the folder) is left alone and said so.
void delete_own_file(const std::string& path, const fs::path& media_dir, const fs::path& thumbnails_dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  if (!lies_inside(path, media_dir) && !lies_inside(path, thumbnails_dir)) {
    log::info(kMediaTarget, "Not deleting {}: it lies outside the media folder", path);
    return;
  }
  fs::remove(fs::canonical(path, ec), ec);  // a file in use or already gone is no error
}

}  // namespace

boost::asio::awaitable<HandlerResult> delete_media_item(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const std::optional<Uuid> id = Uuid::parse(request.param("id").value_or(""));
  if (!id) co_return unexpected(not_found("Invalid content ID"));

  struct Outcome {
    bool found = false;
    std::optional<std::string> save_error;  // set: nothing changed
  };
  const runtime::SharedStateHandle& state = context->state;
  // The library without the item is saved first and replaces memory only once it is on disk, so
  // a failed save leaves the item, its files and the file library.json as they were. The files go
  // after that, under the same hold of the lock.
  const auto remove = [&] {
    return state.with_write([&](runtime::SharedState& s) {
      Outcome out;
      const content::ContentItem* found = content::find_content_item(s.library, *id);
      if (found == nullptr) return out;
      out.found = true;
      const content::ContentItem item = *found;
      std::vector<content::ContentItem> library;
      for (const content::ContentItem& other : s.library)
        if (other.id != *id) library.push_back(other);
      if (auto saved = content::save_media_library(s.paths.data_dir, library); !saved) {
        out.save_error = std::move(saved.error());
        return out;
      }
      s.library = std::move(library);
      delete_own_file(item.local_path, s.paths.media_dir, s.paths.thumbnails_dir);
      if (item.thumbnail_path)
        delete_own_file(*item.thumbnail_path, s.paths.media_dir, s.paths.thumbnails_dir);
      return out;
    });
  };
  const Outcome outcome = co_await run_blocking(remove);
  if (!outcome.found) co_return unexpected(not_found("Content not found"));
  if (outcome.save_error) {
    log::warn(kMediaTarget, "Could not save the media library after deleting content {}: {}", id->to_string(),
              *outcome.save_error);
    co_return unexpected(new_api_error(
        ApiErrorCode::DiskFull, fmt::format("Could not save the media library: {}", *outcome.save_error)));
  }
  co_return Reply(no_content());
}

}  // namespace ostrel::api

// ---- The request record ---------------------------------------------------------------------------

const ostrel::json::Record<ostrel::api::MediaDownloadRequest>&
ostrel::json::Describe<ostrel::api::MediaDownloadRequest>::record() {
  using R = ostrel::api::MediaDownloadRequest;
  static const auto r = make_record<R>(
      "DownloadRequest",
      {field<&R::url>("url"), field<&R::quality>("quality", defaulted), field<&R::loop>("loop", defaulted)});
  return r;
}
