// GET /matterport/inspect: whether the Matterport credentials are configured and what the
// Model API says of one space's model (the matterport area's inspection, through the shared
// client). A diagnostic: it changes nothing.
#include "api/matterport/matterport.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/responses.h"
#include "matterport/matterport.h"
#include "util/percent.h"
#include "util/text.h"
#include "util/utf8.h"

namespace ostrel::api {

namespace {

constexpr std::string_view kNoTokenMessage =
    "Matterport API token not configured. SDK iframe preview and local search can still work; selected SDK "
    "sweeps "
    "cannot switch the native runtime skybox until a server-side token is configured.";
constexpr std::string_view kMetadataMessage =
    "Official Matterport API responded with model metadata. SDK sweep selection can use official Model API "
    "skybox "
    "assets to switch the runtime's existing native skybox/media path when those assets are exposed.";
constexpr std::string_view kNoMetadataMessage =
    "Matterport API checked, but no usable model metadata was returned. SDK iframe loading may still work "
    "for "
    "public/allowlisted spaces.";

// "input" once and as UTF-8; the error text follows "Failed to deserialize query string: ".
expected<std::string, std::string> read_inspect_query(std::string_view query) {
  std::optional<std::string> input;
  for (auto& [key, value] : util::query_pairs(query)) {
    if (key != "input") continue;
    if (input) return unexpected(std::string("duplicate field `input`"));
    if (!util::is_valid_utf8(value)) return unexpected(std::string("invalid UTF-8 in `input`"));
    input = std::move(value);
  }
  if (!input) return unexpected(std::string("missing field `input`"));
  return std::move(*input);
}

struct InspectAnswer {
  std::string sid;
  bool sdk_key_configured = false;
  bool checked = false;
  nlohmann::json model_id;    // string or null
  nlohmann::json model_name;  // string or null
  std::vector<std::string> api_errors;
};

Response inspect_response(const InspectAnswer& a) {
  nlohmann::ordered_json body;
  body["sid"] = a.sid;
  body["sdk_key_configured"] = a.sdk_key_configured;
  body["api_token_configured"] = a.checked;
  body["official_api_checked"] = a.checked;
  body["model_id"] = a.model_id;
  body["model_name"] = a.model_name;
  body["api_errors"] = a.api_errors;
  body["native_projection_available"] = false;
  const bool metadata = !a.model_id.is_null() || !a.model_name.is_null();
  body["message"] = std::string(!a.checked ? kNoTokenMessage
                                : metadata ? kMetadataMessage
                                           : kNoMetadataMessage);
  return json_text_response(body.dump());
}

}  // namespace

boost::asio::awaitable<HandlerResult> inspect_matterport(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto input = read_inspect_query(request.query);
  if (!input) co_return Reply(query_rejection(input.error()));
  InspectAnswer answer;
  auto sid = matterport::parse_matterport_input(trim_unicode(*input));
  if (!sid) co_return unexpected(invalid("Invalid Matterport URL or SID"));
  answer.sid = std::move(*sid);
  answer.sdk_key_configured = matterport_sdk_key(context->state).has_value();
  std::optional<MatterportCredential> token = matterport_api_token(context->state);
  if (!token) co_return Reply(inspect_response(answer));

  // The Model API call runs on the transfer pool; a server stop ends it.
  const std::string endpoint = matterport_network(context->state).model_api_url;
  const auto inspect = [&, token_text = std::move(token->text)](std::stop_token cancel) {
    return matterport::inspect_matterport_model(*context->http, endpoint, token_text, answer.sid,
                                                std::move(cancel));
  };
  token.reset();
  auto inspected = co_await run_transfer(inspect);
  if (!inspected) co_return unexpected(matterport_api_error(inspected.error()));
  answer.checked = true;
  answer.api_errors = std::move(inspected->api_errors);
  if (inspected->model_id) answer.model_id = *inspected->model_id;
  if (inspected->model_name) answer.model_name = *inspected->model_name;
  co_return Reply(inspect_response(answer));
}

}  // namespace ostrel::api
