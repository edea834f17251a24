// The Sketchfab download route and what the download, spawn and environment routes start with:
// the body's model checked and downloaded by the sketchfab area on the transfer pool.
// Sections: the download, the route, the record.
#include <exception>
#include <utility>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/request_records.h"
#include "api/http/responses.h"
#include "api/http/shared_read.h"
#include "api/sketchfab/sketchfab.h"

namespace ostrel::api {

namespace fs = std::filesystem;

// ---- The download -------------------------------------------------------------------------------------

boost::asio::awaitable<void> remove_sketchfab_download(fs::path file) {
  const auto remove = [&] { sketchfab::remove_sketchfab_file(file); };
  co_await run_blocking(remove);
}

// g++ 12 takes the JSON inside a moved ApiError for uninitialised here (a known false report
// about nested std::expected moves).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
boost::asio::awaitable<expected<RequestedSketchfabModel, HandlerResult>> download_requested_sketchfab_model(
    ApiRequest& request) {
  using Answer = expected<RequestedSketchfabModel, HandlerResult>;
  auto context = extract_api_context(request);
  if (!context) co_return Answer(std::unexpect, Reply(std::move(context.error())));
  auto body = co_await read_json_body<UidRequest>(request, decode_json_record<UidRequest>);
  if (!body) co_return Answer(std::unexpect, Reply(std::move(body.error())));
  const auto settings_of = [](const runtime::SharedState& s) {
    return std::pair{sketchfab::sketchfab_hosts(s.config), s.paths.downloads_dir};
  };
  const auto [hosts, downloads_dir] = co_await read_shared(context->state, settings_of);
  const auto download = [&, client = context->http,
                         auth = sketchfab_auth_of(*context)](std::stop_token cancel) {
    return sketchfab::download_sketchfab_model(*client, hosts, auth, downloads_dir, body->uid,
                                               std::move(cancel));
  };
  expected<SketchfabDownload, sketchfab::SketchfabError> downloaded =
      unexpected(sketchfab::sketchfab_invalid("Sketchfab request failed: background task failed"));
  try {
    downloaded = co_await run_transfer(download);
  } catch (const std::exception&) {
    // The download removes its own file on every way out; only the answer is left to give.
  }
  if (!downloaded) co_return Answer(std::unexpect, unexpected(sketchfab_api_error(downloaded.error())));
  co_return RequestedSketchfabModel{std::move(*context), std::move(*downloaded)};
}
#pragma GCC diagnostic pop

// ---- The route ----------------------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> download_sketchfab(ApiRequest& request) {
  auto requested = co_await download_requested_sketchfab_model(request);
  if (!requested) co_return std::move(requested.error());
  const SketchfabDownload& downloaded = requested->download;
  co_await remove_sketchfab_download(downloaded.file);
  co_return Reply(
      json_text_response(sketchfab::serialize_sketchfab_attribution(downloaded.attribution).dump()));
}

}  // namespace ostrel::api

// ---- The record ---------------------------------------------------------------------------------------

const ostrel::json::Record<ostrel::api::UidRequest>&
ostrel::json::Describe<ostrel::api::UidRequest>::record() {
  using R = ostrel::api::UidRequest;
  static const auto r = make_record<R>("UidRequest", {field<&R::uid>("uid")},
                                       {Duplicates::error, Unknown::ignore, Surplus::fewer_elements});
  return r;
}
