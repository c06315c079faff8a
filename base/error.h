// Error values and Result<T>.
//
// An Error carries a message, a kind and an optional wrapped cause. Wrapping
// keeps the cause reachable, so a kind (or one particular error value, by
// identity) can be recognised anywhere in the chain. Errors are immutable
// and cheap to copy (a shared pointer); they may be passed between threads
// freely. No operation in this project throws: failures travel as values.
//
// Result<T> and Status are [[nodiscard]]: a call whose result is dropped
// does not compile (-Werror). A failure that truly does not matter is
// dropped in writing, with IgnoreError(result, "why it does not matter").
#ifndef VORTANEXA_BASE_ERROR_H_
#define VORTANEXA_BASE_ERROR_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
#else
#include "base/expected_compat.h"  // clang 14: no std::expected
#endif

namespace vx {

enum class ErrorKind {
  kGeneric,
  kSystem,     // an operating-system failure; sysError() is the errno
  kNotFound,   // ENOENT / ENOTDIR: the file, or a folder on its path, is missing
  kNotFolder,  // the path exists but names something other than a folder
  kEndOfFile,  // a read delivered nothing at the end of a file
  kAuth,       // the server refused the bearer token; httpStatus() is the status
  kRateLimit,  // the server asked to slow down; retryAfter() is the wait
};

class Error {
 public:
  // A new error with its own identity. The kinds that carry a number have
  // constructors of their own (System, FromErrno, Auth, RateLimit).
  static Error New(std::string message, ErrorKind kind = ErrorKind::kGeneric);
  // An operating-system failure with errno `errnum` (on Windows the nearest
  // errno of the system's code): kind kNotFound for ENOENT and ENOTDIR,
  // kSystem for any other.
  static Error System(std::string message, int errnum);
  // System(strerror's text, errnum).
  static Error FromErrno(int errnum);
  // The server refused the bearer token with HTTP `status`: kind kAuth.
  static Error Auth(std::string message, int status);
  // The server asked to wait `wait` before the next request: kind kRateLimit.
  static Error RateLimit(std::string message, std::chrono::nanoseconds wait);
  // `format` holds one "%w", replaced by the cause's own message. The result
  // keeps `cause` reachable. A format without "%w" gets ": %w" appended.
  static Error Wrap(std::string_view format, const Error& cause,
                    ErrorKind kind = ErrorKind::kGeneric);

  const std::string& message() const { return rep_->message; }
  ErrorKind kind() const { return rep_->kind; }
  // The numbers of this error itself (not of its causes: Find the kind
  // first). Each is valid for its kinds only and reads 0 on any other.
  // The errno of an error made by System or FromErrno (kSystem, kNotFound).
  int sysError() const;
  // The HTTP status of a kAuth error.
  int httpStatus() const;
  // The wait of a kRateLimit error.
  std::chrono::nanoseconds retryAfter() const;
  // The wrapped cause, if any.
  std::optional<Error> cause() const;

  // True when this error or any cause in its chain has kind `k`.
  bool Is(ErrorKind k) const;
  // The first error of kind `k` in the chain (this one included).
  std::optional<Error> Find(ErrorKind k) const;
  // True when this error, or any cause in its chain, is the very value
  // `target` (not merely one with the same text).
  bool Is(const Error& target) const;

 private:
  struct Rep {
    std::string message;
    ErrorKind kind;
    int64_t value;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  static Error Make(std::string message, ErrorKind kind, int64_t value);
  std::shared_ptr<const Rep> rep_;
};

#if defined(__cpp_lib_expected)
template <typename T, typename E>
using Expected = std::expected<T, E>;
template <typename E>
using Unexpected = std::unexpected<E>;
#else
template <typename T, typename E>
using Expected = compat::Expected<T, E>;
template <typename E>
using Unexpected = compat::Unexpected<E>;
#endif

// A value of T or an Error; the caller must look at it. Everything of
// Expected is at hand: construction from a value or from Fail(...),
// has_value, operator bool, *, ->, value, error, value_or.
template <typename T>
class [[nodiscard]] Result : public Expected<T, Error> {
 public:
  using Expected<T, Error>::Expected;
};
using Status = Result<void>;

inline Unexpected<Error> Fail(Error e) { return Unexpected<Error>(std::move(e)); }

// Drops `result` on purpose: its failure does not matter where this is
// called, and `reason` (a non-empty literal) says why. Nothing is done.
template <typename T, size_t N>
constexpr void IgnoreError(const Result<T>& /*result*/, const char (&/*reason*/)[N]) {
  static_assert(N > 1, "IgnoreError needs a reason");
}

}  // namespace vx

#endif  // VORTANEXA_BASE_ERROR_H_
