/*
 * Builds immutable Error values on a shared Rep holding the message, the kind, one number and an
 * optional cause pointer. Wrap links a new Rep to the cause's Rep, forming a chain that Find and
 * both Is overloads walk from the outermost error inward. The number is read back only by the
 * accessor that matches the kind.
 */
#include "base/error.h"

#include <cerrno>
#include <system_error>

namespace vx {

Error Error::Make(std::string message, ErrorKind kind, int64_t value) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), kind, value, nullptr}));
}

Error Error::New(std::string message, ErrorKind kind) { return Make(std::move(message), kind, 0); }

Error Error::System(std::string message, int errnum) {
  // Both errnos mean part of the path is absent, so both map to kNotFound. The errno itself is
  // still kept in value.
  ErrorKind kind =
      (errnum == ENOENT || errnum == ENOTDIR) ? ErrorKind::kNotFound : ErrorKind::kSystem;
  return Make(std::move(message), kind, errnum);
}

Error Error::FromErrno(int errnum) {
  // strerror's text, without strerror's shared buffer.
  return System(std::generic_category().message(errnum), errnum);
}

Error Error::Auth(std::string message, int status) {
  return Make(std::move(message), ErrorKind::kAuth, status);
}

Error Error::RateLimit(std::string message, std::chrono::nanoseconds wait) {
  // Stored as a nanosecond count, and retryAfter rebuilds the duration from it.
  return Make(std::move(message), ErrorKind::kRateLimit, wait.count());
}

int Error::sysError() const {
  const bool system = rep_->kind == ErrorKind::kSystem || rep_->kind == ErrorKind::kNotFound;
  // Example: an Auth error with 401 reads 0 here, because its kind is not a system one.
  return system ? static_cast<int>(rep_->value) : 0;
}

int Error::httpStatus() const {
  return rep_->kind == ErrorKind::kAuth ? static_cast<int>(rep_->value) : 0;
}

std::chrono::nanoseconds Error::retryAfter() const {
  return std::chrono::nanoseconds(rep_->kind == ErrorKind::kRateLimit ? rep_->value : 0);
}

Error Error::Wrap(std::string_view format, const Error& cause, ErrorKind kind) {
  std::string msg;
  // The cause is the last placeholder; a "%w" inside earlier text (a file
  // name, say) stays as it is.
  size_t at = format.rfind("%w");
  if (at == std::string_view::npos) {
    msg.append(format).append(": ").append(cause.message());
  } else {
    msg.append(format.substr(0, at)).append(cause.message()).append(format.substr(at + 2));
  }
  // The wrapper's own value is 0, so its accessors read 0 even when the cause carries a number.
  return Error(std::make_shared<const Rep>(Rep{std::move(msg), kind, 0, cause.rep_}));
}

std::optional<Error> Error::cause() const {
  if (!rep_->cause) return std::nullopt;
  return Error(rep_->cause);
}

bool Error::Is(ErrorKind k) const { return Find(k).has_value(); }

std::optional<Error> Error::Find(ErrorKind k) const {
  for (std::shared_ptr<const Rep> r = rep_; r; r = r->cause) {
    // Returns the matching link itself, so its number accessors apply.
    if (r->kind == k) return Error(r);
  }
  return std::nullopt;
}

bool Error::Is(const Error& target) const {
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    // Compares Rep pointers rather than text, so copies of one Error match each other.
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace vx
