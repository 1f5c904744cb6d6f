#pragma once
// Errors are values: every fallible operation returns Result<T>, whose error carries the text
// that ends up in the log or on standard error.

#include <expected>
#include <string>
#include <utility>

namespace zivuzi {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("text");`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace zivuzi
