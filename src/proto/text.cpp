/*
 * Writes the logged text form of messages by walking descriptors. Writer::message emits the type
 * name and every field in declared order. A real oneof goes through oneof, repeated fields through
 * list, singular sub-messages through some, and scalars through value, which also masks secrets
 * and spells bytes as number lists. Every write goes to a TextSink, and writing stops at the first
 * failed write. In the multi-line layout each nesting level wraps the sink in another
 * IndentingSink, adding four spaces. append_text_string quotes and escapes strings.
 */
#include "proto/text.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <iterator>

#include "proto/float_text.hpp"
#include "proto/names.hpp"
#include "proto/secret.hpp"
#include "proto/utf8.hpp"

namespace rdz::proto {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

struct Range {
  char32_t lo, hi;
};
// Ranges of code points to escape, with inclusive bounds. needs_escape searches them in binary
// fashion, so they must stay sorted by lo.
constexpr Range kEscaped[] = {
#include "proto/escape_table.inc"
};

bool needs_escape(char32_t cp) {
  // upper_bound finds the first range whose lo is above cp, so only the range just before it can
  // hold cp. A cp below every lo yields begin and needs no escape.
  const auto it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), cp,
                                   [](char32_t v, const Range& r) { return v < r.lo; });
  return it != std::begin(kEscaped) && cp <= std::prev(it)->hi;
}

class Writer {
 public:
  explicit Writer(Layout layout) : layout_(layout) {}

  bool message(const pb::Message& m, TextSink& sink) const {
    const pb::Descriptor* d = m.GetDescriptor();
    const bool multi = layout_ == Layout::MultiLine;
    if (!sink.write(d->name()) || !sink.write(multi ? " {\n" : " { ")) return false;
    IndentingSink pad(sink);
    // Multi-line fields go through the pad so each field line is indented. The braces are written
    // on sink and stay at the outer level.
    TextSink& out = multi ? static_cast<TextSink&>(pad) : sink;
    bool first = true;
    for (int k = 0; k < d->field_count(); ++k) {
      const FD* f = d->field(k);
      const pb::OneofDescriptor* oneof = f->real_containing_oneof();
      // A real oneof is printed once, at its first member's position, as None or
      // Some(Variant(value)). The other members are skipped. Synthetic oneofs of proto3 optional
      // fields are not real, so those fields print as plain fields.
      if (oneof != nullptr && oneof->field(0) != f) continue;  // printed once, as the oneof
      // One-line layout separates fields with ", ". Multi-line layout ends every field, the last
      // one included, with ",\n".
      if (!multi && !first && !out.write(", ")) return false;
      first = false;
      const std::string& name = oneof ? oneof->name() : field_text_name(*f);
      if (!out.write(name) || !out.write(": ")) return false;
      // this-> is needed because a local variable named oneof hides the member function.
      if (!(oneof ? this->oneof(m, *oneof, out) : field(m, f, out))) return false;
      if (multi && !out.write(",\n")) return false;
    }
    return sink.write(multi ? "}" : " }");
  }

 private:
  template <class Fn>
  bool some(TextSink& sink, Fn&& inner) const {
    return write_tuple_variant("Some", sink, layout_, inner);
  }

  bool oneof(const pb::Message& m, const pb::OneofDescriptor& o, TextSink& sink) const {
    const FD* set = m.GetReflection()->GetOneofFieldDescriptor(m, &o);
    if (set == nullptr) return sink.write("None");
    const std::string variant = upper_camel(set->name());
    return some(sink, [&](TextSink& s) {
      return write_tuple_variant(variant, s, layout_, [&](TextSink& s2) { return value(m, set, -1, s2); });
    });
  }

  bool field(const pb::Message& m, const FD* f, TextSink& sink) const {
    const pb::Reflection* r = m.GetReflection();
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      return list(n, sink, [&](int i, TextSink& s) { return value(m, f, i, s); });
    }
    if (f->type() == FD::TYPE_MESSAGE) {
      // An unset singular message field is None, and a set one is Some(Name { ... }). Scalars
      // print bare, even at their default.
      if (!r->HasField(m, f)) return sink.write("None");
      return some(sink, [&](TextSink& s) { return value(m, f, -1, s); });
    }
    return value(m, f, -1, sink);
  }

  template <class Elem>
  bool list(int n, TextSink& sink, Elem&& elem) const {
    // An empty list is "[]" in both layouts. Multi-line puts each element on its own indented
    // line, followed by a comma.
    if (n == 0) return sink.write("[]");
    if (layout_ == Layout::OneLine) {
      if (!sink.write("[")) return false;
      for (int i = 0; i < n; ++i)
        if ((i && !sink.write(", ")) || !elem(i, sink)) return false;
      return sink.write("]");
    }
    if (!sink.write("[\n")) return false;
    IndentingSink pad(sink);
    for (int i = 0; i < n; ++i)
      if (!elem(i, pad) || !pad.write(",\n")) return false;
    return sink.write("]");
  }

  bool value(const pb::Message& m, const FD* f, int i, TextSink& sink) const {
    const pb::Reflection* r = m.GetReflection();
    // An i of -1 marks a singular field. Any non-negative i picks that element of a repeated
    // field.
    const bool rep = i >= 0;
    std::string buf;
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: fmt::format_to(std::back_inserter(buf), "{}", rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f)); break;
      case FD::CPPTYPE_UINT32: fmt::format_to(std::back_inserter(buf), "{}", rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f)); break;
      case FD::CPPTYPE_INT64: fmt::format_to(std::back_inserter(buf), "{}", rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f)); break;
      case FD::CPPTYPE_UINT64: fmt::format_to(std::back_inserter(buf), "{}", rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f)); break;
      case FD::CPPTYPE_FLOAT: append_text_float(buf, rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f)); break;
      case FD::CPPTYPE_DOUBLE: append_text_float(buf, rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f)); break;
      case FD::CPPTYPE_BOOL: buf = (rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f)) ? "true" : "false"; break;
      case FD::CPPTYPE_ENUM: {
        const int v = rep ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f);
        // An enum number with a text name prints that name unquoted. A number with no name, such
        // as one the schema does not list, prints as the integer.
        if (const std::string* name = enum_text_name(*f->enum_type(), v)) return sink.write(*name);
        fmt::format_to(std::back_inserter(buf), "{}", v);
        break;
      }
      case FD::CPPTYPE_STRING: {
        std::string scratch;
        // The reflection may copy the value into scratch instead of returning a reference, so s
        // must not outlive scratch.
        const std::string& s = rep ? r->GetRepeatedStringReference(m, f, i, &scratch) : r->GetStringReference(m, f, &scratch);
        // An empty secret prints as "", like any empty string. A non-empty secret, bytes included,
        // becomes the quoted "***".
        if (!s.empty() && is_secret(*f)) {
          append_text_string(buf, kMaskedSecret);
        } else if (f->type() == FD::TYPE_BYTES) {
          // Bytes print as a list of unsigned decimals: 0x0A 0xFF becomes [10, 255] in one line.
          return list(static_cast<int>(s.size()), sink, [&](int k, TextSink& out) {
            return out.write(fmt::format("{}", static_cast<unsigned char>(s[static_cast<std::size_t>(k)])));
          });
        } else {
          append_text_string(buf, s);
        }
        break;
      }
      case FD::CPPTYPE_MESSAGE: return message(rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f), sink);
    }
    return sink.write(buf);
  }

  Layout layout_;
};

}  // namespace

// Splits the text after each newline and writes four spaces before any piece that begins a line.
// on_newline_ carries that state across calls. For example, "a\nb" followed by "c" writes "
// a\n", "    b", "c".
bool IndentingSink::write(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl + 1);
    if (on_newline_ && !outer_.write("    ")) return false;
    on_newline_ = line.back() == '\n';
    if (!outer_.write(line)) return false;
    text.remove_prefix(line.size());
  }
  return true;
}

bool write_text(const pb::Message& message, TextSink& sink, Layout layout) {
  return Writer(layout).message(message, sink);
}

std::string to_text(const pb::Message& message, Layout layout) {
  std::string out;
  StringSink sink(out);
  // The result is not checked because StringSink::write always returns true.
  write_text(message, sink, layout);
  return out;
}

void append_text_string(std::string& out, std::string_view s) {
  out += '"';
  const bool utf8 = is_valid_utf8(s);
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = utf8 ? next_code_point(s, i) : static_cast<unsigned char>(s[i++]);
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (needs_escape(cp) || !utf8) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
      continue;
    }
    // Copy the code point's UTF-8 bytes as they are.
    char buf[4];
    int n = 0;
    // Re-encodes the decoded code point. For valid input this reproduces the original bytes.
    if (cp < 0x80) buf[n++] = static_cast<char>(cp);
    else if (cp < 0x800) { buf[n++] = static_cast<char>(0xC0 | (cp >> 6)); buf[n++] = static_cast<char>(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) { buf[n++] = static_cast<char>(0xE0 | (cp >> 12)); buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); buf[n++] = static_cast<char>(0x80 | (cp & 0x3F)); }
    else { buf[n++] = static_cast<char>(0xF0 | (cp >> 18)); buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F)); buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); buf[n++] = static_cast<char>(0x80 | (cp & 0x3F)); }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += '"';
}

}  // namespace rdz::proto
