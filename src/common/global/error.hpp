// Errors as values: every fallible operation returns Result<T>, and each caller adds the context it
// knows, so a message reads from the outermost context down to the root cause ("download: exit status 3").
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace kolv {

// What a caller may branch on; code never inspects message text.
enum class ErrorKind {
  Generic,
  System,          // carries an errno
  NotFound,        // a searched-for file is absent among all candidates
  RecordNotFound,  // a query matched no row
  Interrupted,     // a termination signal arrived; the run is unwinding
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic, int errnum = 0)
      : message_(std::move(message)), kind_(kind), errnum_(errnum) {}

  // "<operation> <path>: <strerror text>", keeping errnum for callers.
  static Error system(std::string_view operation, std::string_view path, int errnum);
  // "<operation>: <strerror text>" for calls that name no path.
  static Error system(std::string_view operation, int errnum);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The errno behind a system error, 0 otherwise.
  int errnum() const { return errnum_; }
  bool is(int errnum) const { return errnum_ != 0 && errnum_ == errnum; }
  bool isNotFound() const { return kind_ == ErrorKind::NotFound; }
  bool isRecordNotFound() const { return kind_ == ErrorKind::RecordNotFound; }
  bool isInterrupted() const { return kind_ == ErrorKind::Interrupted; }

  // The item inside the input that the error is about, such as an archive entry's name, for callers
  // that report item by item; empty when it is about the input as a whole.
  const std::string& subject() const { return subject_; }
  // Returns the error with `subject` as what it is about.
  Error about(std::string subject) &&;

  // Returns "context: message" with the same kind, errno and subject.
  Error wrap(std::string_view context) const&;
  Error wrap(std::string_view context) &&;

 private:
  std::string message_;
  ErrorKind kind_;
  int errnum_;
  std::string subject_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Formats a generic error message with fmt.
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> failSystem(std::string_view operation, std::string_view path, int errnum) {
  return std::unexpected(Error::system(operation, path, errnum));
}

}  // namespace kolv

#define KOLV_CONCAT_INNER(a, b) a##b
#define KOLV_CONCAT(a, b) KOLV_CONCAT_INNER(a, b)

// Returns the error of `expr` unchanged from the enclosing function.
#define TRY(expr)                                             \
  do {                                                        \
    auto&& kolvTryResult_ = (expr);                           \
    if (!kolvTryResult_) {                                    \
      return ::kolv::fail(std::move(kolvTryResult_).error()); \
    }                                                         \
  } while (false)

// Returns the error of `expr` wrapped as "context: cause".
#define TRY_WRAP(expr, context)                                             \
  do {                                                                      \
    auto&& kolvTryResult_ = (expr);                                         \
    if (!kolvTryResult_) {                                                  \
      return ::kolv::fail(std::move(kolvTryResult_).error().wrap(context)); \
    }                                                                       \
  } while (false)

// Declares `decl` from the value of `expr`, or returns its error.
#define ASSIGN_OR_RETURN(decl, expr) ASSIGN_OR_RETURN_IMPL(KOLV_CONCAT(kolvAssign_, __LINE__), decl, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, decl, expr)   \
  auto tmp = (expr);                             \
  if (!tmp) {                                    \
    return ::kolv::fail(std::move(tmp).error()); \
  }                                              \
  decl = std::move(*tmp)

// Declares `decl` from the value of `expr`, or returns its error wrapped as "context: cause". The
// context is only built on failure.
#define ASSIGN_OR_RETURN_WRAP(decl, expr, context) \
  ASSIGN_OR_RETURN_WRAP_IMPL(KOLV_CONCAT(kolvAssign_, __LINE__), decl, expr, context)
#define ASSIGN_OR_RETURN_WRAP_IMPL(tmp, decl, expr, context)   \
  auto tmp = (expr);                                           \
  if (!tmp) {                                                  \
    return ::kolv::fail(std::move(tmp).error().wrap(context)); \
  }                                                            \
  decl = std::move(*tmp)
