#include "gpu/context.h"

#include "platform/gl_context.h"

namespace ostrel::gpu {

namespace {

class OffscreenContext final : public Context {
 public:
  explicit OffscreenContext(std::unique_ptr<platform::OffscreenGlContext> context,
                            const Context* group = nullptr)
      : context_(std::move(context)) {
    group_ = group;
  }
  bool make_current() override { return context_->make_current(); }
  void release_current() override { context_->release_current(); }
  expected<std::unique_ptr<Context>, std::string> create_shared() override {
    auto shared = context_->create_shared();
    if (!shared) return unexpected(std::move(shared.error()));
    return std::unique_ptr<Context>(std::make_unique<OffscreenContext>(std::move(*shared), share_group()));
  }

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
