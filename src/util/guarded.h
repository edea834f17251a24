// Guarded<T>: a value behind its own reader-writer lock, shared by every copy of the handle and
// reached only inside a lock scope (with_read / with_write), so that no reference outlives the lock.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace ostrel {

template <class T>
class Guarded {
  struct Inner {
    mutable std::shared_mutex mutex;
    T value;
    template <class... A>
    explicit Inner(A&&... a) : value(std::forward<A>(a)...) {}
  };

 public:
  // An empty handle; every call on it is a broken invariant. Use make().
  Guarded() = default;
  template <class... A>
  static Guarded make(A&&... a) {
    Guarded g;
    g.inner_ = std::make_shared<Inner>(std::forward<A>(a)...);
    return g;
  }

  // Called from any thread. Runs fn(const T&) under the read lock and returns its result.
  template <class Fn>
  decltype(auto) with_read(Fn&& fn) const {
    std::shared_lock lock(inner_->mutex);
    return std::forward<Fn>(fn)(std::as_const(inner_->value));
  }
  // Called from any thread. Runs fn(T&) under the write lock and returns its result. Never call
  // while this thread holds the read lock of the same value.
  template <class Fn>
  decltype(auto) with_write(Fn&& fn) const {
    std::unique_lock lock(inner_->mutex);
    return std::forward<Fn>(fn)(inner_->value);
  }
  // Called from any thread. Runs fn(const T&) only when the read lock is free right now (for
  // diagnostics that must not wait on a stuck writer); nullopt otherwise. fn must return a value.
  template <class Fn>
  auto try_with_read(Fn&& fn) const -> std::optional<std::invoke_result_t<Fn, const T&>> {
    std::shared_lock lock(inner_->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return std::forward<Fn>(fn)(std::as_const(inner_->value));
  }

  explicit operator bool() const { return inner_ != nullptr; }
  bool same_as(const Guarded& other) const { return inner_ == other.inner_; }

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace ostrel
