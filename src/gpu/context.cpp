#include "gpu/context.h"

#include "platform/gl_context.h"

namespace ostrel::gpu {

namespace {

class OffscreenContext final : public Context {
 public:
  explicit OffscreenContext(std::unique_ptr<platform::OffscreenGlContext> context)
      : context_(std::move(context)) {}
  bool make_current() override { return context_->make_current(); }

 private:
  std::unique_ptr<platform::OffscreenGlContext> context_;
};

}  // namespace

expected<std::shared_ptr<Context>, std::string> create_offscreen_context() {
  auto context = platform::OffscreenGlContext::create();
  if (!context) return unexpected(std::move(context.error()));
  return std::shared_ptr<Context>(std::make_shared<OffscreenContext>(std::move(*context)));
}

}  // namespace ostrel::gpu
