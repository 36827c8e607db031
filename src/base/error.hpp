#pragma once
// The one error type: a message with a chain of causes, outermost first.
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace rdz {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, const Error& cause);

  // Wraps this error as the cause of a new outer message.
  Error context(std::string outer) const { return Error(std::move(outer), *this); }

  const std::string& message() const noexcept { return message_; }
  const std::vector<std::string>& causes() const noexcept { return causes_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // "message", or "message\n\nCaused by:\n    cause" (one cause),
  // or numbered "    0: first\n    1: second" (several causes).
  std::string chain() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// An exception that is its message and nothing more.
class MessageException : public std::exception {
 public:
  explicit MessageException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// A value the caller gave that cannot work (a filter's corner at or above
// half its sampling rate): the binding layer raises it as ValueError.
class InvalidValue : public MessageException {
 public:
  using MessageException::MessageException;
};

// A broken invariant: fatal to the call that met it, never to the process.
class Panic : public MessageException {
 public:
  using MessageException::MessageException;
};

}  // namespace rdz
