// Render pipelines: shader stages compiled and linked into one program, and the vertex layout.
#include <fmt/format.h>

#include <algorithm>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"

namespace ostrel::gpu {

// ---- Pipelines -------------------------------------------------------------------------------------

namespace {

expected<GLuint, std::string> compile_stage(GLenum stage, const std::string& source,
                                            const std::string& entry) {
  const char* stage_define = stage == GL_VERTEX_SHADER ? "VERTEX_STAGE" : "FRAGMENT_STAGE";
  const std::string text = fmt::format("#version 450 core\n#define {} 1\n#define {} main\n#line 1\n{}",
                                       stage_define, entry, source);
  const GLuint shader = glCreateShader(stage);
  const char* ptr = text.c_str();
  glShaderSource(shader, 1, &ptr, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
    glGetShaderInfoLog(shader, length, nullptr, log.data());
    glDeleteShader(shader);
    while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
    return unexpected(std::move(log));
  }
  return shader;
}

struct VertexFormatInfo {
  GLint components;
  GLenum type;
  bool normalized;
  bool integer;
};

VertexFormatInfo vertex_format_info(VertexFormat f) {
  switch (f) {
    case VertexFormat::Float32:
      return {1, GL_FLOAT, false, false};
    case VertexFormat::Float32x2:
      return {2, GL_FLOAT, false, false};
    case VertexFormat::Float32x3:
      return {3, GL_FLOAT, false, false};
    case VertexFormat::Float32x4:
      return {4, GL_FLOAT, false, false};
    case VertexFormat::Uint32:
      return {1, GL_UNSIGNED_INT, false, true};
    case VertexFormat::Unorm8x4:
      return {4, GL_UNSIGNED_BYTE, true, false};
  }
  return {4, GL_FLOAT, false, false};
}

}  // namespace

RenderPipeline Device::create_render_pipeline(const RenderPipelineDescriptor& d) {
  if (!d.module || !d.layout) {
    state_->report_error(fmt::format("render pipeline \"{}\" needs a shader module and a layout", d.label));
    return {};
  }
  if (d.vertex_buffers.size() > state_->limits.max_vertex_buffers) {
    state_->report_error(fmt::format("render pipeline \"{}\" has too many vertex buffers", d.label));
    return {};
  }
  const auto& source = d.module.state()->source;
  auto vs = compile_stage(GL_VERTEX_SHADER, source, d.vertex_entry);
  if (!vs) {
    state_->report_error(fmt::format("shader module \"{}\", vertex stage: {}", d.module.label(), vs.error()));
    return {};
  }
  auto fs = compile_stage(GL_FRAGMENT_SHADER, source, d.fragment_entry);
  if (!fs) {
    glDeleteShader(*vs);
    state_->report_error(
        fmt::format("shader module \"{}\", fragment stage: {}", d.module.label(), fs.error()));
    return {};
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, *vs);
  glAttachShader(program, *fs);
  glLinkProgram(program);
  glDetachShader(program, *vs);
  glDetachShader(program, *fs);
  glDeleteShader(*vs);
  glDeleteShader(*fs);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    GLint length = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
    glGetProgramInfoLog(program, length, nullptr, log.data());
    glDeleteProgram(program);
    state_->report_error(fmt::format("render pipeline \"{}\": link failed: {}", d.label, log.c_str()));
    return {};
  }
  auto pipeline = std::make_shared<detail::RenderPipelineState>();
  pipeline->context = state_->context;
  pipeline->program = program;
  pipeline->label = d.label;
  pipeline->descriptor = d;
  detail::set_label(GL_PROGRAM, program, d.label);
  glCreateVertexArrays(1, &pipeline->vertex_array);
  const GLuint vao = pipeline->vertex_array;
  for (std::size_t slot = 0; slot < d.vertex_buffers.size(); ++slot) {
    const auto& layout = d.vertex_buffers[slot];
    for (const auto& attribute : layout.attributes) {
      const auto info = vertex_format_info(attribute.format);
      glEnableVertexArrayAttrib(vao, attribute.shader_location);
      if (info.integer)
        glVertexArrayAttribIFormat(vao, attribute.shader_location, info.components, info.type,
                                   static_cast<GLuint>(attribute.offset));
      else
        glVertexArrayAttribFormat(vao, attribute.shader_location, info.components, info.type,
                                  info.normalized ? GL_TRUE : GL_FALSE,
                                  static_cast<GLuint>(attribute.offset));
      glVertexArrayAttribBinding(vao, attribute.shader_location, static_cast<GLuint>(slot));
    }
    glVertexArrayBindingDivisor(vao, static_cast<GLuint>(slot),
                                layout.step_mode == VertexStepMode::Instance ? 1 : 0);
  }
  detail::set_label(GL_VERTEX_ARRAY, vao, d.label);
  return RenderPipeline(std::move(pipeline));
}

}  // namespace ostrel::gpu
