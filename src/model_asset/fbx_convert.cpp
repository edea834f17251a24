// FBX to GLB through Blender: the fixed Python script with both paths as string literals, the
// headless command line, the time limit and the judgement of Blender's outcome.
#include <fmt/format.h>

#include "model_asset/model_import.h"
#include "platform/process.h"
#include "util/utf8.h"

namespace ostrel::model_asset {
namespace fs = std::filesystem;

std::string python_string_literal(const fs::path& path) {
  const std::string text = util::lossy_utf8(path.string());
  std::string out = "'";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '\'') {
      out += "\\'";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // A raw control character would end or bend the literal inside the script.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  out += "'";
  return out;
}

std::string fbx_conversion_script(const fs::path& input, const fs::path& output) {
  const std::string in = python_string_literal(input);
  const std::string out = python_string_literal(output);
  std::string s;
  const auto line = [&](std::string_view text) {
    s += text;
    s += '\n';
  };
  line("import bpy");
  line("");
  line("def call_supported(op, **kwargs):");
  line("    try:");
  line("        props = {prop.identifier for prop in op.get_rna_type().properties}");
  line("        kwargs = {key: value for key, value in kwargs.items() if key in props}");
  line("    except Exception:");
  line("        pass");
  line("    return op(**kwargs)");
  line("");
  line("bpy.ops.object.select_all(action='SELECT')");
  line("bpy.ops.object.delete()");
  line("");
  line(
      "# Keep custom normals and any UV/material/texture references that Blender's FBX importer can "
      "resolve.");
  line("call_supported(");
  line("    bpy.ops.import_scene.fbx,");
  line("    filepath=" + in + ",");
  line("    use_custom_normals=True,");
  line("    use_image_search=True,");
  line("    use_anim=False,");
  line(")");
  line("");
  line("# Ensure imported meshes are selected for export and preserve common material channels.");
  line("bpy.ops.object.select_all(action='DESELECT')");
  line("for obj in bpy.context.scene.objects:");
  line("    if obj.type == 'MESH':");
  line("        obj.select_set(True)");
  line("        bpy.context.view_layer.objects.active = obj");
  line("");
  line("call_supported(");
  line("    bpy.ops.export_scene.gltf,");
  line("    filepath=" + out + ",");
  line("    export_format='GLB',");
  line("    use_selection=True,");
  line("    export_apply=True,");
  line("    export_texcoords=True,");
  line("    export_normals=True,");
  line("    export_tangents=True,");
  line("    export_materials='EXPORT',");
  line("    export_colors=True,");
  line("    export_attributes=True,");
  line("    export_extras=True,");
  line("    export_image_format='AUTO',");
  line("    export_keep_originals=False,");
  line(")");
  return s;
}

namespace {

// The last eight lines of Blender's error output, in order, joined by "; ".
std::string error_tail(const std::string& stderr_bytes) {
  const std::string text = util::lossy_utf8(stderr_bytes);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (nl != std::string::npos && line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  const std::size_t first = lines.size() > 8 ? lines.size() - 8 : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += "; ";
    out += lines[i];
  }
  return out;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

expected<fs::path, std::string> run_fbx_conversion(const fs::path& blender, const fs::path& fbx,
                                                   const fs::path& temp_dir,
                                                   std::chrono::milliseconds time_limit) {
  const fs::path output =
      temp_dir / fmt::format("object-import-converted-{}.glb", Uuid::new_v4().to_string());
  platform::ProcessOptions options;
  options.timeout = time_limit;
  // Blender's own chatter on standard output is not used; its error output explains a failure.
  options.max_output_bytes = 64u * 1024u;
  auto run = platform::run_process(
      blender.string(),
      {"--background", "--factory-startup", "--python-expr", fbx_conversion_script(fbx, output)}, options);
  if (!run) {
    if (run.error().ends_with("(os error 2)"))
      return unexpected(fmt::format(
          "Blender was installed or configured, but blender.exe could not be started: {}", run.error()));
    return unexpected(fmt::format("FBX converter could not start: {}", run.error()));
  }
  if (run->timed_out) {
    // Blender and what it started are gone (the whole group was killed): what it wrote goes too.
    remove_quietly(output);
    return unexpected(
        fmt::format("FBX conversion timed out after {} seconds", kBlenderTimeLimit.count() / 1000));
  }
  if (!run->success()) {
    remove_quietly(output);
    // A crash has no exit code and often no last words: the signal is what says what happened.
    if (!run->exited) {
      const std::string tail = error_tail(run->stderr_text);
      return unexpected(fmt::format("FBX conversion failed: Blender crashed (signal {}: {}){}{}", run->signal,
                                    platform::signal_description(run->signal), tail.empty() ? "" : "; ",
                                    tail));
    }
    return unexpected(fmt::format("FBX conversion failed: {}", error_tail(run->stderr_text)));
  }
  std::error_code ec;
  const auto size = fs::file_size(output, ec);
  if (ec || size == 0) {
    remove_quietly(output);
    return unexpected(std::string("FBX conversion did not produce a GLB file"));
  }
  if (size > kMaxConvertedGlbBytes) {
    remove_quietly(output);
    return unexpected(std::string("Converted FBX is too large (max 512 MiB)"));
  }
  return output;
}

}  // namespace ostrel::model_asset
