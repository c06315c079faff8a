#include "base/error.h"

#include <cerrno>
#include <system_error>

namespace vx {

Error Error::New(std::string message, ErrorKind kind, int64_t value) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), kind, value, nullptr}));
}

Error Error::FromErrno(int errnum) {
  ErrorKind kind =
      (errnum == ENOENT || errnum == ENOTDIR) ? ErrorKind::kNotFound : ErrorKind::kSystem;
  // strerror's text, without strerror's shared buffer.
  return New(std::generic_category().message(errnum), kind, errnum);
}

Error Error::Wrap(std::string_view format, const Error& cause, ErrorKind kind, int64_t value) {
  std::string msg;
  // The cause is the last placeholder; a "%w" inside earlier text (a file
  // name, say) stays as it is.
  size_t at = format.rfind("%w");
  if (at == std::string_view::npos) {
    msg.append(format).append(": ").append(cause.message());
  } else {
    msg.append(format.substr(0, at)).append(cause.message()).append(format.substr(at + 2));
  }
  return Error(std::make_shared<const Rep>(Rep{std::move(msg), kind, value, cause.rep_}));
}

std::optional<Error> Error::cause() const {
  if (!rep_->cause) return std::nullopt;
  return Error(rep_->cause);
}

bool Error::Is(ErrorKind k) const { return Find(k).has_value(); }

std::optional<Error> Error::Find(ErrorKind k) const {
  for (std::shared_ptr<const Rep> r = rep_; r; r = r->cause) {
    if (r->kind == k) return Error(r);
  }
  return std::nullopt;
}

bool Error::Is(const Error& target) const {
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace vx
