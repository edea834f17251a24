// Sections: the routes, the request records.
#include "api/content/content_api.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/request_records.h"
#include "api/http/shared_read.h"
#include "content/content.h"
#include "runtime/runtime_command.h"
#include "util/log.h"
#include "util/uuid.h"

namespace ostrel::api {

namespace {

constexpr std::string_view kContentTarget = "ostrel_runtime::content_api";

ApiError invalid_content_id() { return new_api_error(ApiErrorCode::ContentNotFound, "Invalid content ID"); }

}  // namespace

// ---- The routes --------------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> get_content(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const auto copy = [](const runtime::SharedState& s) { return content::MediaLibrary{s.library}; };
  const content::MediaLibrary library = co_await read_shared(context->state, copy);
  co_return Reply(json_text_response(content::media_library_to_json(library)));
}

boost::asio::awaitable<HandlerResult> post_content_load(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<LoadContentRequest>(request, decode_json_record<LoadContentRequest>);
  if (!body) co_return Reply(std::move(body.error()));

  const std::optional<Uuid> id = Uuid::parse(body->id);
  if (!id) co_return unexpected(invalid_content_id());

  // The command is queued while the read lock still shows the item, so the item existed when
  // the runtime was asked to show it. The runtime looks it up again when it gets there.
  const auto find_and_send = [&](const runtime::SharedState& s) -> std::optional<content::ContentItem> {
    const content::ContentItem* item = content::find_content_item(s.library, *id);
    if (item == nullptr) return std::nullopt;
    // A loop that has ended dropped its inbox; the answer does not depend on it.
    (void)context->commands.send(runtime::RuntimeCommand::LoadContent{*id});
    return *item;
  };
  const std::optional<content::ContentItem> item = co_await read_shared(context->state, find_and_send);
  if (!item) {
    co_return unexpected(
        new_api_error(ApiErrorCode::ContentNotFound, fmt::format("Content {} not found", id->to_string())));
  }
  co_return Reply(json_text_response(content::content_item_to_json(*item)));
}

boost::asio::awaitable<HandlerResult> put_content(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const std::string id_text(request.param("id").value_or(""));
  // The body is read before the id is looked at: a request with both wrong gets the body's answer.
  auto body = co_await read_json_body<UpdateContentBody>(request, decode_json_record<UpdateContentBody>);
  if (!body) co_return Reply(std::move(body.error()));

  const std::optional<Uuid> id = Uuid::parse(id_text);
  if (!id) co_return unexpected(invalid_content_id());

  // The edit and the save of the whole library happen under one hold of the write lock, so the
  // file always shows one state of the list and two edits never write it at the same time. The
  // edit is made on a copy of the list that replaces the library only once it is saved: a save
  // that fails leaves memory as it was, and the caller learns that nothing changed. The save is
  // file I/O: it runs on the blocking pool, not on the server thread.
  struct Outcome {
    std::optional<content::ContentItem> item;  // absent: no such item, nothing changed
    std::optional<std::string> save_error;     // set: nothing changed either
  };
  const UpdateContentBody& edit = *body;
  const runtime::SharedStateHandle& state = context->state;
  const auto edit_and_save = [&] {
    return state.with_write([&](runtime::SharedState& s) {
      Outcome out;
      if (content::find_content_item(s.library, *id) == nullptr) return out;
      std::vector<content::ContentItem> library = s.library;
      content::ContentItem* item = content::find_content_item_mut(library, *id);
      if (edit.title) item->title = *edit.title;
      if (edit.tags) item->tags = *edit.tags;
      if (edit.initial_yaw_offset) item->initial_yaw_offset = *edit.initial_yaw_offset;
      if (edit.loop) item->loop = *edit.loop;
      out.item = *item;
      if (auto saved = content::save_media_library(s.paths.data_dir, library); !saved) {
        out.save_error = std::move(saved.error());
        return out;
      }
      s.library = std::move(library);
      return out;
    });
  };
  Outcome outcome = co_await run_blocking(edit_and_save);
  if (!outcome.item) co_return unexpected(new_api_error(ApiErrorCode::ContentNotFound, "Content not found"));
  if (outcome.save_error) {
    log::warn(kContentTarget, "Could not save the media library after editing content {}: {}",
              id->to_string(), *outcome.save_error);
    co_return unexpected(new_api_error(
        ApiErrorCode::DiskFull, fmt::format("Could not save the media library: {}", *outcome.save_error)));
  }
  co_return Reply(json_text_response(content::content_item_to_json(*outcome.item)));
}

}  // namespace ostrel::api

// ---- The request records ---------------------------------------------------------------------------

const ostrel::json::Record<ostrel::api::LoadContentRequest>&
ostrel::json::Describe<ostrel::api::LoadContentRequest>::record() {
  static const auto r = make_record<ostrel::api::LoadContentRequest>(
      "LoadContentRequest", {field<&ostrel::api::LoadContentRequest::id>("id")});
  return r;
}

const ostrel::json::Record<ostrel::api::UpdateContentBody>&
ostrel::json::Describe<ostrel::api::UpdateContentBody>::record() {
  using B = ostrel::api::UpdateContentBody;
  static const auto r = make_record<B>(
      "UpdateContentBody",
      {field<&B::title>("title", defaulted), field<&B::tags>("tags", defaulted),
       field<&B::initial_yaw_offset, ostrel::api::FiniteYawCodec>("initial_yaw_offset", defaulted),
       field<&B::loop>("loop", defaulted)});
  return r;
}
