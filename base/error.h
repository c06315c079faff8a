// Error values and Result<T>.
//
// An Error carries a message, a kind and an optional wrapped cause. Wrapping
// keeps the cause reachable, so a kind (or one particular error value, by
// identity) can be recognised anywhere in the chain. Errors are immutable
// and cheap to copy (a shared pointer); they may be passed between threads
// freely. No operation in this project throws: failures travel as values.
#ifndef VORTANEXA_BASE_ERROR_H_
#define VORTANEXA_BASE_ERROR_H_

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
  kSystem,     // an operating-system failure; value() is the errno
  kNotFound,   // ENOENT / ENOTDIR: the file, or a folder on its path, is missing
  kNotFolder,  // the path exists but names something other than a folder
  kEndOfFile,  // a read delivered nothing at the end of a file
  kAuth,       // the server refused the bearer token; value() is the status
  kRateLimit,  // the server asked to slow down; value() is the wait in ns
};

class Error {
 public:
  // A new error with its own identity.
  static Error New(std::string message, ErrorKind kind = ErrorKind::kGeneric,
                   int64_t value = 0);
  // The error for an errno value, with strerror's text as message.
  static Error FromErrno(int errnum);
  // `format` holds one "%w", replaced by the cause's own message. The result
  // keeps `cause` reachable. A format without "%w" gets ": %w" appended.
  static Error Wrap(std::string_view format, const Error& cause,
                    ErrorKind kind = ErrorKind::kGeneric, int64_t value = 0);

  const std::string& message() const { return rep_->message; }
  ErrorKind kind() const { return rep_->kind; }
  int64_t value() const { return rep_->value; }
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

template <typename T>
using Result = Expected<T, Error>;
using Status = Result<void>;

inline Unexpected<Error> Fail(Error e) { return Unexpected<Error>(std::move(e)); }

}  // namespace vx

#endif  // VORTANEXA_BASE_ERROR_H_
