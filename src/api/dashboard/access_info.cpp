#include "api/dashboard/access_info.h"

#include "api/http/body.h"

namespace ostrel::api {

HandlerResult get_access(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  const runtime::AccessInputs in =
      context->state.with_read([](const runtime::SharedState& s) { return runtime::access_inputs(s); });
  // The login addresses carry the key itself: only a caller that showed the key gets them.
  const bool embed_key = in.api_key && check_api_key(request.headers, *in.api_key);
  const runtime::AccessResponse response =
      runtime::build_access_info(in, runtime::current_lan_address(), embed_key);
  return Reply(json_text_response(runtime::access_response_to_json(response)));
}

}  // namespace ostrel::api
