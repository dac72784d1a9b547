// System error texts and context wrapping.
#include "common/global/error.hpp"

#include <cstring>

namespace kolv {

// The errnum is kept beside the text, so callers can branch with is() instead of reading the
// strerror message.
Error Error::system(std::string_view operation, std::string_view path, int errnum) {
  return Error(fmt::format("{} {}: {}", operation, path, std::strerror(errnum)), ErrorKind::System, errnum);
}

Error Error::system(std::string_view operation, int errnum) {
  return Error(fmt::format("{}: {}", operation, std::strerror(errnum)), ErrorKind::System, errnum);
}

// Rvalue-only, so it is meant for chaining on a new error; any earlier subject is replaced.
Error Error::about(std::string subject) && {
  subject_ = std::move(subject);
  return std::move(*this);
}

// Copies first, so the caller's error keeps its old message.
Error Error::wrap(std::string_view context) const& { return Error(*this).wrap(context); }

// Each wrap prepends, so "exit status 3" wrapped by "download" and then by "build" reads "build:
// download: exit status 3".
Error Error::wrap(std::string_view context) && {
  message_ = fmt::format("{}: {}", context, message_);
  return std::move(*this);
}

}  // namespace kolv
