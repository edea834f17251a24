#include "platform/shared_library.h"

#include "util/log.h"

namespace ostrel::platform {

void LibraryOnFirstUse::open_once() {
  std::call_once(opened_, [this] {
    auto opened = SharedLibrary::open(file_);
    if (opened) {
      library_.emplace(std::move(*opened));
      return;
    }
    open_error_ = std::move(opened.error());
    log::error("ostrel_runtime::platform", "{}; it is needed for {}", open_error_, needed_for_);
  });
}

void* LibraryOnFirstUse::find(const char* symbol) {
  open_once();
  if (!library_) return nullptr;
  auto found = library_->find(symbol);
  if (found) return *found;
  // Each function is asked for once (its definition keeps the answer), so this is logged once.
  log::error("ostrel_runtime::platform", "{}; it is needed for {}", found.error(), needed_for_);
  return nullptr;
}

const char* LibraryOnFirstUse::open_error() {
  open_once();
  return open_error_.c_str();
}

}  // namespace ostrel::platform
