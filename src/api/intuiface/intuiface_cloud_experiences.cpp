// The experience list and thumbnail routes of the Intuiface cloud: the settings copied out, the
// intuiface area's list or picture work run off the server thread, and its answer written.
#include <string>
#include <utility>
#include <vector>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/responses.h"
#include "api/http/shared_read.h"
#include "api/intuiface/intuiface_cloud_routes.h"
#include "intuiface/experiences.h"
#include "json/json.h"
#include "util/text.h"

namespace ostrel::api {

namespace {

intuiface::IntuifaceCloudSettings cloud_settings_of(const runtime::SharedState& s) {
  return intuiface::intuiface_cloud_settings_of(s.config);
}

}  // namespace

boost::asio::awaitable<HandlerResult> get_intuiface_cloud_experiences(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto search = read_query_text(request.query, "search");
  if (!search) co_return Reply(query_rejection(search.error()));
  intuiface::IntuifaceCloudSettings settings = co_await read_shared(context->state, cloud_settings_of);
  if (!settings.key) co_return unexpected(intuiface_api_error(settings.key.error()));
  const auto work = [http = context->http, settings, search = *search]() {
    const intuiface::IntuifaceCloud cloud{http.get(), settings.base_url, *settings.key};
    return intuiface::list_intuiface_experiences(cloud, settings.selected, search);
  };
  auto answer = co_await run_blocking(work);
  if (!answer) co_return unexpected(intuiface_api_error(answer.error()));
  co_return Reply(json_text_response(json::compact_text(json::to_text(*answer))));
}

boost::asio::awaitable<HandlerResult> get_intuiface_experience_thumbnail(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto raw_id = read_query_text(request.query, "experience_id");
  if (!raw_id) co_return Reply(query_rejection(raw_id.error()));
  if (!*raw_id) co_return Reply(query_rejection("missing field `experience_id`"));
  intuiface::IntuifaceCloudSettings settings = co_await read_shared(context->state, cloud_settings_of);
  if (!settings.key) co_return unexpected(intuiface_api_error(settings.key.error()));
  const std::string experience_id(trim_unicode(**raw_id));
  if (experience_id.empty()) co_return unexpected(invalid("experience_id is required"));
  const auto work = [http = context->http, settings, experience_id]() {
    const intuiface::IntuifaceCloud cloud{http.get(), settings.base_url, *settings.key};
    return intuiface::intuiface_experience_thumbnail(cloud, settings.selected, experience_id);
  };
  auto jpeg = co_await run_blocking(work);
  if (!jpeg) co_return unexpected(intuiface_api_error(jpeg.error()));
  Response r = Response::with_body(200, "image/jpeg", std::string(jpeg->begin(), jpeg->end()));
  r.headers.set("cache-control", "private, max-age=900");
  co_return Reply(std::move(r));
}

}  // namespace ostrel::api
