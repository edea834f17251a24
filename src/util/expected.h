// Result values. The g++ build uses std::expected. The clang 14 fuzz build pairs clang with
// libstdc++ 12, whose <expected> is disabled there, so it gets the small stand-in below that
// covers the subset of the interface this code base uses.
#pragma once
#include <version>
#if defined(__cpp_lib_expected)
#include <expected>
namespace ostrel {
using std::expected;
using std::unexpected;
}  // namespace ostrel
#else
#include <type_traits>
#include <utility>
#include <variant>
namespace ostrel {

template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&
      (!std::is_same_v<std::remove_cvref_t<U>, expected>)expected(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  T value_or(U&& d) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(d));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  expected() = default;
  template <class G>
  expected(const unexpected<G>& u) : e_(u.error()), has_(false) {}
  template <class G>
  expected(unexpected<G>&& u) : e_(std::move(u).error()), has_(false) {}
  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  void value() const {}
  void operator*() const {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }

 private:
  E e_{};
  bool has_ = true;
};

}  // namespace ostrel
#endif
