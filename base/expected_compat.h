// A minimal stand-in for std::expected, for compilers whose standard library
// does not offer it (clang 14 with libstdc++ 12: <expected> needs C++20
// concepts support that clang 14 lacks). base/error.h picks it only then; the
// fuzzers and the thread-safety check, built with clang, rely on it.
//
// It covers what this project uses of std::expected: construction from a
// value (or anything convertible to one) and from an Unexpected, default
// construction, has_value / operator bool, operator* / operator->, value(),
// error(), value_or(), and the void specialisation. Reading value() or
// error() on the wrong alternative aborts (there are no exceptions here).
// Like std::expected, a value has no lock: the thread contract is the
// caller's.
#ifndef VORTANEXA_BASE_EXPECTED_COMPAT_H_
#define VORTANEXA_BASE_EXPECTED_COMPAT_H_

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vx::compat {

template <typename E>
class Unexpected {
 public:
  constexpr explicit Unexpected(E e) : error_(std::move(e)) {}
  constexpr const E& error() const& { return error_; }
  constexpr E& error() & { return error_; }
  constexpr E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <typename E>
Unexpected(E) -> Unexpected<E>;

template <typename T, typename E>
class Expected {
  template <typename U>
  static constexpr bool kFromValue =
      std::is_constructible_v<T, U> && !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
      !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>;

 public:
  using value_type = T;
  using error_type = E;

  constexpr Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <typename U = T>
  requires kFromValue<U>
  constexpr explicit(!std::is_convertible_v<U, T>) Expected(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <typename G>
  constexpr Expected(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <typename G>
  constexpr Expected(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }

  constexpr T& value() & { return Get<0>(v_); }
  constexpr const T& value() const& { return Get<0>(v_); }
  constexpr T&& value() && { return std::move(Get<0>(v_)); }
  constexpr T& operator*() & { return Get<0>(v_); }
  constexpr const T& operator*() const& { return Get<0>(v_); }
  constexpr T&& operator*() && { return std::move(Get<0>(v_)); }
  constexpr T* operator->() { return &Get<0>(v_); }
  constexpr const T* operator->() const { return &Get<0>(v_); }

  constexpr E& error() & { return Get<1>(v_); }
  constexpr const E& error() const& { return Get<1>(v_); }
  constexpr E&& error() && { return std::move(Get<1>(v_)); }

  template <typename U>
  constexpr T value_or(U&& other) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }
  template <typename U>
  constexpr T value_or(U&& other) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(other));
  }

 private:
  // The alternative `I`, or abort when the other one is held.
  template <size_t I, typename V>
  static constexpr auto& Get(V& v) {
    if (v.index() != I) std::abort();
    return *std::get_if<I>(&v);
  }

  std::variant<T, E> v_;
};

template <typename E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr Expected() = default;
  template <typename G>
  constexpr Expected(const Unexpected<G>& u) : error_(u.error()) {}
  template <typename G>
  constexpr Expected(Unexpected<G>&& u) : error_(std::move(u).error()) {}

  constexpr bool has_value() const { return !error_.has_value(); }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr void value() const {
    if (error_.has_value()) std::abort();
  }
  constexpr void operator*() const {}

  constexpr E& error() & { return Checked(error_); }
  constexpr const E& error() const& { return Checked(error_); }
  constexpr E&& error() && { return std::move(Checked(error_)); }

 private:
  // The error, or abort when there is none.
  template <typename O>
  static constexpr auto& Checked(O& error) {
    if (!error.has_value()) std::abort();
    return *error;
  }

  std::optional<E> error_;
};

}  // namespace vx::compat

#endif  // VORTANEXA_BASE_EXPECTED_COMPAT_H_
