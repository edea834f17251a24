// The local Matterport search and the scene catalog routes: each reads its request, runs the
// matterport area's blocking work off the server thread and writes its answer.
// Sections: the routes, the record.
#include "api/matterport/matterport_catalog.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/request_records.h"
#include "api/matterport/matterport.h"
#include "scenes/scenes.h"

namespace ostrel::api {

// ---- Routes ----------------------------------------------------------------------------------

namespace {

std::string update_answer_text(const matterport::SceneCatalogUpdateResponse& r) {
  nlohmann::ordered_json j;
  j["updated"] = r.updated;
  j["version"] = r.version;
  j["local_path"] = r.local_path;
  j["uncompressed_size"] = r.uncompressed_size;
  j["uncompressed_sha256"] = r.uncompressed_sha256;
  j["compressed_size"] = r.compressed_size;
  j["restart_required"] = r.restart_required;
  j["message"] = r.message;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

boost::asio::awaitable<HandlerResult> search_matterport(ApiRequest& request) {
  auto opened = read_search_request(request, "Search text is required");
  if (!opened) co_return std::move(opened.error());
  const auto context = &opened->context;
  const auto query = &opened->query;
  const std::string& text = opened->text;
  const matterport::MatterportOrigins origins = context->state.with_read(
      [](const runtime::SharedState& s) { return matterport_origins_from(s.config); });
  // The first search builds the index from disk, and every search scans it whole: off the server
  // thread, so other requests are served meanwhile.
  const auto search = [catalog = context->matterport_catalog, origins, text, limit = query->limit] {
    const auto index = matterport::matterport_index(*catalog, origins);
    return matterport::search_matterport_index(*index, text, limit);
  };
  const matterport::MatterportSearchAnswer answer = co_await run_blocking(search);
  co_return Reply(json_text_response(scenes::live_scene_search_text(answer.results, answer.message)));
}

boost::asio::awaitable<HandlerResult> scene_catalog_status(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const auto read_status = [catalog = context->matterport_catalog] {
    return matterport::scene_catalog_status(*catalog);
  };
  const matterport::SceneCatalogStatus status = co_await run_blocking(read_status);
  nlohmann::ordered_json j;
  j["manifest_configured"] = true;
  j["manifest_url"] = status.manifest_url;
  j["local_path"] = status.local_path.string();
  j["local_exists"] = status.local_exists;
  j["local_size"] =
      status.local_size ? nlohmann::ordered_json(*status.local_size) : nlohmann::ordered_json(nullptr);
  j["catalog_loaded"] = status.catalog_loaded;
  co_return Reply(json_text_response(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

boost::asio::awaitable<HandlerResult> update_scene_catalog(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<SceneCatalogUpdateRequest>(
      request, decode_json_record<SceneCatalogUpdateRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  // Downloads, hashing, decoding and the file moves all run on the transfer pool; a server stop
  // ends the downloads and the decoding.
  const auto install = [client = context->http, catalog = context->matterport_catalog,
                        url = std::move(body->manifest_url)](std::stop_token cancel) {
    return matterport::install_scene_catalog(*client, *catalog, url, std::move(cancel));
  };
  auto installed = co_await run_transfer(install);
  if (!installed) co_return unexpected(matterport_api_error(installed.error()));
  co_return Reply(json_text_response(update_answer_text(*installed)));
}

}  // namespace ostrel::api

// ---- The record --------------------------------------------------------------------------------

const ostrel::json::Record<ostrel::api::SceneCatalogUpdateRequest>&
ostrel::json::Describe<ostrel::api::SceneCatalogUpdateRequest>::record() {
  using R = ostrel::api::SceneCatalogUpdateRequest;
  static const auto r =
      make_record<R>("SceneCatalogUpdateRequest", {field<&R::manifest_url>("manifest_url", defaulted)});
  return r;
}
