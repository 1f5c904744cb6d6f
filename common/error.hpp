#pragma once
// Errors are values: every fallible operation returns Result<T>, whose error carries the text
// that ends up in the log or on standard error.

#include <expected>
#include <string>
#include <utility>

namespace zivuzi {

// What went wrong, where the user is told about it in plain words (the message stays the
// technical text). Most errors are kOther.
enum class ErrorKind {
  kOther,
  kUnreachable,  // the other side could not be reached: no name, no connection, no answer in time
  kCertificate,  // the other side's TLS certificate was refused
  kNotJson,      // an answer that should be JSON is not
  kSignature,    // a signature that does not verify, or cannot be read
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("text");`.
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}

}  // namespace zivuzi
