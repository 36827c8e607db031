/*
 * Builds an Error's cause chain and renders it as text. The wrapping constructor flattens the
 * inner error into one list, its message first and then its own causes, so the chain stays
 * outermost first at any depth.
 */
#include "base/error.hpp"

#include <fmt/format.h>

namespace rdz {

Error::Error(std::string message, const Error& cause) : message_(std::move(message)) {
  causes_.reserve(cause.causes_.size() + 1);
  causes_.push_back(cause.message_);
  causes_.insert(causes_.end(), cause.causes_.begin(), cause.causes_.end());
}

namespace {
// Continuation lines of a cause line up under its first character.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent, ' ');
  }
}
}  // namespace

std::string Error::chain() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  if (causes_.size() == 1) {
    out += "\n    ";
    append_indented(out, causes_.front(), 4);
    return out;
  }
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    // The index is right-aligned in five columns and followed by ": ", so cause text starts at
    // column seven, which matches the indent of 7.
    out += fmt::format("\n{:>5}: ", i);
    append_indented(out, causes_[i], 7);
  }
  return out;
}

}  // namespace rdz
