// The local model import route. Checks run before any byte of the body is read (the key, the
// object count, the folder); the file part is streamed into "temp/downloads/object-import-
// <uuid>.<ext>" on the blocking pool; the conversion, the import and every file removal run as
// blocking work too, so the server thread serves other requests meanwhile. No lock is held while
// the body is read, Blender runs or the model is imported, so the count is checked again when
// the object is added.
//
// Sections: names, the form, the FBX conversion, the route, the record.
#include "api/objects/objects_import.h"

#include <cctype>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/http/access.h"
#include "api/http/blocking.h"
#include "api/http/multipart.h"
#include "api/http/responses.h"
#include "api/http/shared_read.h"
#include "api/http/upload_file.h"
#include "api/objects/objects.h"
#include "model_asset/model_import.h"
#include "runtime/runtime_command.h"
#include "tool_downloader/tool_downloader.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/text.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace ostrel::api {
namespace fs = std::filesystem;
namespace ma = model_asset;

// ---- Names ------------------------------------------------------------------------------------------

std::string sanitize_import_file_name(const std::optional<std::string>& file_name) {
  if (!file_name) return "model.glb";
  const auto slash = file_name->find_last_of("/\\");
  const std::string_view last = slash == std::string::npos ? std::string_view(*file_name)
                                                           : std::string_view(*file_name).substr(slash + 1);
  std::string out;
  for (std::size_t i = 0; i < last.size();) {
    const char c = last[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    if (keep) {
      out += c;
      ++i;
      continue;
    }
    // One "_" for each character, whatever its length in bytes (a stray byte counts as one).
    out += '_';
    const std::size_t len = util::utf8_sequence_length(last, i);
    i += len == 0 ? 1 : len;
  }
  return out.empty() ? "model.glb" : out;
}

std::optional<std::string> import_file_extension(const std::string& sanitized_name) {
  const auto dot = sanitized_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return util::ascii_lower(sanitized_name.substr(dot + 1));
}

namespace {

constexpr std::string_view kUnauthorized = "Object import requires dashboard session or API bearer token";

bool importable(const std::string& ext) {
  return ext == "glb" || ext == "gltf" || ext == "obj" || ext == "zip" || ext == "fbx";
}

// ---- The form -------------------------------------------------------------------------------------------

// What the import route takes from its form: the name the client gave the file (sanitised), its
// extension (lower case) and the last metadata part.
struct ImportForm {
  std::optional<ImportMetadata> metadata;
  std::string file_name;
  std::string extension;
};

// The one "file" part, when its extension is one the importer reads, goes to
// "object-import-<uuid>.<ext>" in the downloads folder; the "metadata" part is read as
// ImportMetadata.
UploadFormRules import_form_rules(ImportForm& form, const fs::path& downloads_dir) {
  UploadFormRules rules;
  rules.word = "Import";
  rules.file_limit = kMaxImportFileBytes;
  rules.too_large = "Model is too large (max 512 MiB)";
  rules.second_file = "Import must include exactly one file field";
  rules.no_file = "No file field in import";
  rules.read_failures_name_the_part = true;
  rules.place_file =
      [&form, downloads_dir](const std::optional<std::string>& filename) -> expected<fs::path, ApiError> {
    const std::string name = sanitize_import_file_name(filename);
    const auto ext = import_file_extension(name);
    if (!ext || !importable(*ext))
      return unexpected(invalid("Only .glb, .gltf, .obj, .zip, and .fbx files can be imported"));
    form.file_name = name;
    form.extension = *ext;
    return downloads_dir / fmt::format("object-import-{}.{}", Uuid::new_v4().to_string(), *ext);
  };
  rules.take_metadata = [&form](std::string_view text) -> expected<void, ApiError> {
    auto parsed = json::from_str<ImportMetadata>(text);
    if (!parsed) return unexpected(invalid(fmt::format("Invalid metadata: {}", parsed.error().to_string())));
    // The array form holds exactly the title; the record reader would take an empty one as
    // a record of defaults.
    if (trim_unicode(text).starts_with('[') && trim_unicode(trim_unicode(text).substr(1)).starts_with(']'))
      return unexpected(
          invalid("Invalid metadata: invalid length 0, expected struct ImportMetadata with 1 element"));
    form.metadata = std::move(*parsed);
    return {};
  };
  return rules;
}

struct ImportPaths {
  fs::path downloads_dir, tools_dir;
  config::Config settings;
};

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// ---- The FBX conversion ----------------------------------------------------------------------------------

boost::asio::awaitable<expected<fs::path, std::string>> convert_fbx_with_blender(fs::path fbx,
                                                                                 fs::path temp_dir,
                                                                                 fs::path tools_dir,
                                                                                 config::Config settings) {
  expected<fs::path, std::string> blender = unexpected(std::string());
  try {
    const auto setup = [&] { return tool_downloader::ensure_blender(tools_dir, settings); };
    blender = co_await run_blocking(setup);
  } catch (const std::exception& e) {
    co_return unexpected(fmt::format("Blender setup task failed: {}", e.what()));
  }
  if (!blender) co_return unexpected(std::move(blender.error()));
  const auto convert = [&] { return ma::run_fbx_conversion(*blender, fbx, temp_dir); };
  co_return co_await run_blocking(convert);
}

// ---- What a failed import answers --------------------------------------------------------------------

namespace {

constexpr std::string_view kImportTarget = "ostrel_runtime::api::objects";

}  // namespace

std::string plain_import_failure(std::string text, std::span<const fs::path> machine_paths,
                                 std::string_view file_name) {
  for (const auto& path : machine_paths) replace_all(text, path.string(), file_name);
  // An archive is extracted into a folder of its own under the temporary folder; a member is
  // named within the user's archive.
  std::error_code ec;
  const std::string temp = (fs::temp_directory_path(ec) / "ostrel-zip-model-").string();
  for (std::size_t at = text.find(temp); !ec && at != std::string::npos; at = text.find(temp, at)) {
    std::size_t end = at + temp.size();
    while (end < text.size() &&
           (std::isxdigit(static_cast<unsigned char>(text[end])) != 0 || text[end] == '-'))
      ++end;
    text.replace(at, end - at, file_name);
  }
  return text;
}

// ---- The route ------------------------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> import_local_object(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const runtime::SharedStateHandle& state = context->state;

  // Whenever a key is configured it is asked for, from loopback callers too.
  const auto key_of = [](const runtime::SharedState& s) { return s.config.api_key; };
  const std::optional<std::string> key = co_await read_shared(state, key_of);
  if (key && !check_api_key(request.headers, *key))
    co_return unexpected(new_api_error(ApiErrorCode::Unauthorized, std::string(kUnauthorized)));

  const auto scene_of = [](const runtime::SharedState& s) { return s.object_scene; };
  const Guarded<ma::ObjectScene> scene = co_await read_shared(state, scene_of);
  const std::size_t before = scene.with_read([](const ma::ObjectScene& s) { return s.objects.size(); });
  if (before >= ma::kMaxInstances) co_return unexpected(invalid("maximum object count reached"));

  const auto paths_of = [](const runtime::SharedState& s) {
    return ImportPaths{s.paths.downloads_dir, s.paths.tools_dir, s.config};
  };
  const ImportPaths paths = co_await read_shared(state, paths_of);
  const auto make_folder = [&] {
    std::error_code ec;
    fs::create_directories(paths.downloads_dir, ec);
    return ec;
  };
  if (const std::error_code ec = co_await run_blocking(make_folder))
    co_return unexpected(
        disk_full(fmt::format("Could not create model import temp directory: {}", ec.message())));

  UploadFile file("Import");
  ImportForm form;
  const UploadFormRules rules = import_form_rules(form, paths.downloads_dir);
  auto received = co_await receive_upload_form(request, rules, file);
  if (!received) co_return std::move(received.error());
  const fs::path upload = *received;
  const auto discard = [&] { file.discard(); };

  const std::string title = form.metadata && form.metadata->title ? *form.metadata->title : form.file_name;
  fs::path to_import = upload;
  if (ma::model_file_extension(upload) == "fbx") {
    auto converted =
        co_await convert_fbx_with_blender(upload, paths.downloads_dir, paths.tools_dir, paths.settings);
    if (!converted) {
      co_await run_blocking(discard);
      const fs::path paths_here[] = {upload, paths.downloads_dir};
      const std::string shown = plain_import_failure(converted.error(), paths_here, form.file_name);
      log::warn(kImportTarget, "Model import of {} failed: {}", form.file_name, shown);
      co_return unexpected(invalid(fmt::format("Import failed: {}", shown)));
    }
    to_import = *converted;
  }

  const std::string source_name = form.file_name;
  // The files go as soon as the import has read them, whatever its outcome.
  const auto import = [&] {
    auto result = ma::import_model_file(to_import, source_name);
    if (to_import != upload) remove_quietly(to_import);
    file.discard();
    return result;
  };
  auto imported = co_await run_blocking(import);
  if (!imported) {
    // The answer names the user's file, never where it was stored here, and leaves the reader's
    // own wording (the cause) to the log.
    const fs::path paths_here[] = {to_import, upload, paths.downloads_dir};
    log::warn(kImportTarget, "Model import of {} failed: {}", source_name,
              plain_import_failure(imported.error().text(), paths_here, source_name));
    co_return unexpected(invalid(fmt::format(
        "Import failed: {}", plain_import_failure(imported.error().message, paths_here, source_name))));
  }

  struct Outcome {
    bool full = false;
    ma::ObjectSceneState state;
    std::vector<ma::SceneObject> visible;
  };
  auto model = std::make_shared<const ma::ImportedModel>(std::move(imported->model));
  Outcome out = scene.with_write([&](ma::ObjectScene& s) {
    Outcome o;
    if (s.objects.size() >= ma::kMaxInstances) {
      o.full = true;
      return o;
    }
    ma::add_model_object(s, title, std::move(imported->metadata), std::move(model));
    o.state = ma::objects_state(s);
    o.visible = ma::visible_scene_objects(s.objects);
    return o;
  });
  if (out.full) co_return unexpected(invalid("maximum Stage 2 object count reached"));
  (void)context->commands.send(
      runtime::RuntimeCommand::SyncObjects{runtime::shared_payload(std::move(out.visible))});
  co_return Reply(objects_state_into_response(out.state));
}

}  // namespace ostrel::api

// ---- The record ------------------------------------------------------------------------------------------

const ostrel::json::Record<ostrel::api::ImportMetadata>&
ostrel::json::Describe<ostrel::api::ImportMetadata>::record() {
  using M = ostrel::api::ImportMetadata;
  static const auto r = make_record<M>("ImportMetadata", {field<&M::title>("title", defaulted)});
  return r;
}
