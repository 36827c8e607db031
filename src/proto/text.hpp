#pragma once
// The text form of messages for log lines, driven by the descriptors: the
// message name and every field in declared order, absent sub-messages as None,
// enum values by their text names (option rdz.text) or as numbers, a non-empty
// secret field (option rdz.secret) as "***": this form is only ever logged.
// One-line or multi-line (each nested block indented by four spaces).
#include <google/protobuf/message.h>

#include <string>
#include <string_view>

namespace rdz::proto {

class TextSink {
 public:
  virtual ~TextSink() = default;
  // False when the write failed; writing stops there.
  virtual bool write(std::string_view text) = 0;
};

class StringSink final : public TextSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  bool write(std::string_view text) override {
    out_.append(text);
    return true;
  }

 private:
  std::string& out_;
};

// Passes text on, putting four spaces at the start of every line.
class IndentingSink final : public TextSink {
 public:
  explicit IndentingSink(TextSink& outer) : outer_(outer) {}
  bool write(std::string_view text) override;

 private:
  TextSink& outer_;
  bool on_newline_ = true;
};

enum class Layout { OneLine, MultiLine };

// Writes the message; false as soon as a sink write fails.
bool write_text(const google::protobuf::Message& message, TextSink& sink, Layout layout = Layout::OneLine);
std::string to_text(const google::protobuf::Message& message, Layout layout = Layout::OneLine);

// Wraps already-written text forms: "Name(" inner ")" or, multi-line,
// "Name(\n" + indented inner + ",\n)". The inner writer gets the sink to use.
template <class Inner>
bool write_tuple_variant(std::string_view name, TextSink& sink, Layout layout, Inner&& inner) {
  if (!sink.write(name)) return false;
  if (layout == Layout::OneLine) return sink.write("(") && inner(sink) && sink.write(")");
  if (!sink.write("(\n")) return false;
  IndentingSink pad(sink);
  return inner(static_cast<TextSink&>(pad)) && pad.write(",\n") && sink.write(")");
}

// "..." with quote, backslash, \t \r \n \0 escaped and unprintable or
// combining characters as \u{hex}.
void append_text_string(std::string& out, std::string_view s);

}  // namespace rdz::proto
