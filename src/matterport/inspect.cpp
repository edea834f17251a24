// The Model API inspection of one space: one model query with the server-side token, the
// answer's errors and the model's id and name. A diagnostic: it changes nothing.
#include <utility>

#include <fmt/format.h>

#include "json/json.h"
#include "matterport/matterport.h"
#include "matterport/network.h"

namespace ostrel::matterport {

expected<ModelInspection, MatterportError> inspect_matterport_model(const util::HttpClient& client,
                                                                    const std::string& model_api_url,
                                                                    const std::string& token,
                                                                    const std::string& sid,
                                                                    std::stop_token cancel) {
  util::HttpRequest call;
  call.method = "POST";
  call.url = model_api_url;
  call.headers.emplace_back("Content-Type", "application/json");
  model_api_authorization(call, token);
  call.body = model_api_request_body(kModelOperation, sid);
  call.follow_redirects = false;
  call.cancel = std::move(cancel);
  auto sent = client.send(call);
  if (!sent)
    return unexpected(
        matterport_invalid(fmt::format("Matterport API request failed: {}", sent.error().text)));
  auto document = json::parse_value(sent->body);
  if (!document)
    return unexpected(matterport_invalid(
        fmt::format("Matterport API response was not JSON: {}", document.error().to_string())));
  ModelInspection out;
  out.api_errors = graphql_error_messages(*document);
  if (sent->status < 200 || sent->status > 299)
    out.api_errors.push_back("HTTP " + util::http_status_text(sent->status));
  if (const nlohmann::json* model = find_object_by_id(*document, sid)) {
    if (const auto id = model->find("id"); id != model->end() && id->is_string())
      out.model_id = id->get<std::string>();
    if (const auto name = model->find("name"); name != model->end()) {
      if (name->is_string()) out.model_name = name->get<std::string>();
    } else if (const auto label = model->find("label"); label != model->end() && label->is_string()) {
      out.model_name = label->get<std::string>();
    }
  }
  return out;
}

}  // namespace ostrel::matterport
