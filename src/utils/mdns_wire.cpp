/*
 * Turns raw mDNS datagrams into Message values, and lists of questions back into query bytes. A
 * private Reader walks the bytes with one cursor and checks every read against what remains. Its
 * name() follows compression pointers but leaves the cursor just after the name's first encoding.
 * parse_record builds on the Reader and requires each record's data to use exactly its declared
 * length. build_query writes names uncompressed through write_name, which enforces the same label
 * and 255-byte limits the reader does, and the Name helpers give the text, case-folded and
 * wire-size forms.
 */
#include "utils/mdns_wire.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.hpp"

namespace rdz::mdns {

namespace {

// The fixed DNS header: id, flags and four 16-bit counts.
constexpr std::size_t kHeaderSize = 12;
// Top bit of a record's class field; it is masked off so rrclass holds only the class.
constexpr std::uint16_t kCacheFlush = 0x8000;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t pos() const { return pos_; }
  // Compares against the bytes left rather than adding to pos_, so it cannot overflow; pos_ never
  // passes the end because every advance is checked first. With size 10, pos 9 and n 2, 2 > 1
  // throws.
  void need(std::size_t n, const char* what) const {
    if (n > data_.size() - pos_)
      throw Error(fmt::format("Truncated {} at offset {}", what, pos_));
  }
  std::uint16_t u16(const char* what) {
    need(2, what);
    // Big-endian: the bytes 0x01 0x02 give 0x0102.
    const std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32(const char* what) {
    // hi is read in its own statement, so the two reads happen in wire order; 00 00 0E 10 gives
    // 3600.
    const std::uint32_t hi = u16(what);
    return hi << 16 | u16(what);
  }
  std::span<const std::uint8_t> take(std::size_t n, const char* what) {
    need(n, what);
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // A possibly compressed name starting here; the reader moves past its
  // encoding at this place (the first pointer ends it).
  Name name() {
    Name out;
    std::size_t at = pos_;
    std::size_t end = 0;       // where reading resumes here, set at the first jump
    // Each pointer must aim strictly below the previous target (the first below the name's own
    // start), so the positions strictly fall and the walk must end.
    std::size_t limit = at;    // a pointer must aim strictly below this
    std::size_t jumps = 0;
    // Each label then adds 1 + its length, so "a.local" counts 1 + 2 + 6 = 9.
    std::size_t wire_length = 1;  // the final root label
    for (;;) {
      if (at >= data_.size()) throw Error(fmt::format("Name runs past the message at offset {}", at));
      const std::uint8_t len = data_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= data_.size()) throw Error(fmt::format("Truncated name pointer at offset {}", at));
        // A 14-bit offset: 0xC0 0x0C gives 12, the first byte after the header.
        const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | data_[at + 1];
        if (target >= limit)
          throw Error(fmt::format("Name pointer at offset {} does not point backwards ({})", at, target));
        if (++jumps > kMaxPointerJumps) throw Error(fmt::format("Too many name pointers at offset {}", pos_));
        // Only the first jump sets end: the cursor resumes two bytes after it, wherever later
        // pointers lead.
        if (end == 0) end = at + 2;
        limit = target;
        at = target;
        continue;
      }
      if ((len & 0xC0) != 0) throw Error(fmt::format("Unknown label type 0x{:02x} at offset {}", len, at));
      if (len == 0) {
        // A name with no pointer ends just past its zero byte.
        if (end == 0) end = at + 1;
        break;
      }
      if (at + 1 + len > data_.size()) throw Error(fmt::format("Label runs past the message at offset {}", at));
      wire_length += 1 + len;
      if (wire_length > kMaxNameLength) throw Error(fmt::format("Name longer than {} bytes at offset {}", kMaxNameLength, pos_));
      out.labels.emplace_back(reinterpret_cast<const char*>(&data_[at + 1]), len);
      at += 1 + len;
    }
    pos_ = end;
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

std::vector<TxtEntry> parse_txt(std::span<const std::uint8_t> rdata) {
  std::vector<TxtEntry> out;
  std::size_t i = 0;
  while (i < rdata.size()) {
    const std::size_t len = rdata[i];
    // Each TXT string is one length byte followed by that many bytes, all inside this record's
    // data.
    if (i + 1 + len > rdata.size()) throw Error("TXT string runs past its record");
    std::string_view s(reinterpret_cast<const char*>(rdata.data() + i + 1), len);
    i += 1 + len;
    if (s.empty()) continue;  // an empty TXT record is one empty string
    const auto eq = s.find('=');
    // Splits at the first '=' only: "a=b=c" gives key "a" with value "b=c", "flag" gives no value
    // and "flag=" gives an empty one.
    if (eq == std::string_view::npos) out.push_back({std::string(s), std::nullopt});
    else out.push_back({std::string(s.substr(0, eq)), std::string(s.substr(eq + 1))});
  }
  return out;
}

Record parse_record(Reader& r) {
  Record rec;
  rec.name = r.name();
  rec.type = r.u16("record type");
  const std::uint16_t cls = r.u16("record class");
  rec.rrclass = cls & ~kCacheFlush;
  rec.cache_flush = (cls & kCacheFlush) != 0;
  rec.ttl = r.u32("record TTL");
  const std::uint16_t rdlength = r.u16("record data length");
  // The whole record data must be present before any type-specific parsing starts.
  r.need(rdlength, "record data");
  const std::size_t start = r.pos();
  const std::size_t stop = start + rdlength;
  switch (static_cast<RrType>(rec.type)) {
    case RrType::A:
    case RrType::AAAA: {
      const std::size_t want = rec.type == static_cast<std::uint16_t>(RrType::A) ? 4 : 16;
      if (rdlength != want) throw Error(fmt::format("Address record of {} bytes at offset {}", rdlength, start));
      auto bytes = r.take(rdlength, "address");
      rec.address.assign(bytes.begin(), bytes.end());
      break;
    }
    case RrType::PTR:
      // A PTR or SRV target may point to names anywhere earlier in the message, so it is read with
      // the whole-message reader rather than from a slice of the record data.
      rec.target = r.name();
      break;
    case RrType::SRV:
      rec.priority = r.u16("SRV priority");
      rec.weight = r.u16("SRV weight");
      rec.port = r.u16("SRV port");
      rec.target = r.name();
      break;
    case RrType::TXT:
      rec.txt = parse_txt(r.take(rdlength, "TXT data"));
      break;
    default:
      r.take(rdlength, "record data");
      break;
  }
  // Catches a PTR or SRV whose parsed fields cover fewer or more bytes than rdlength, such as an
  // SRV of rdlength 8 whose target takes 4 bytes after its 6 fixed ones.
  if (r.pos() != stop)
    throw Error(fmt::format("Record data at offset {} holds {} bytes, its length says {}", start, r.pos() - start, rdlength));
  return rec;
}

void write_name(std::vector<std::uint8_t>& out, const Name& name) {
  std::size_t total = 1;
  for (const auto& label : name.labels) {
    // A label must hold 1 to 63 bytes: a larger length byte would set the top bits that mark a
    // pointer.
    if (label.empty() || label.size() > 63) throw Error(fmt::format("Cannot write a label of {} bytes", label.size()));
    total += 1 + label.size();
    if (total > kMaxNameLength) throw Error("Cannot write a name longer than 255 bytes");
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Message parse_message(std::span<const std::uint8_t> data) {
  Reader r(data);
  r.need(kHeaderSize, "header");
  Message m;
  m.id = r.u16("header");
  m.flags = r.u16("header");
  const std::uint16_t qd = r.u16("header");
  // The answer, authority and additional counts are summed in size_t, so up to 3 × 65535 without
  // wrapping, and all three sections land in one list.
  const std::size_t rr = std::size_t{r.u16("header")} + r.u16("header") + r.u16("header");
  for (std::uint16_t i = 0; i < qd; ++i) {
    Question q;
    q.name = r.name();
    q.type = static_cast<RrType>(r.u16("question type"));
    // The top bit of the question class is the QU bit; the class itself is not kept.
    q.unicast_response = (r.u16("question class") & 0x8000) != 0;
    m.questions.push_back(std::move(q));
  }
  for (std::size_t i = 0; i < rr; ++i) m.records.push_back(parse_record(r));
  return m;
}

std::vector<std::uint8_t> build_query(std::uint16_t id, std::span<const Question> questions) {
  // The count has to fit the 16-bit question-count field.
  if (questions.size() > 0xFFFF) throw Error("Too many questions for one query");
  std::vector<std::uint8_t> out;
  put16(out, id);
  put16(out, 0);  // a standard query
  put16(out, static_cast<std::uint16_t>(questions.size()));
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  for (const auto& q : questions) {
    write_name(out, q.name);
    put16(out, static_cast<std::uint16_t>(q.type));
    put16(out, static_cast<std::uint16_t>(kClassIn | (q.unicast_response ? 0x8000 : 0)));
  }
  return out;
}

// The name plus two bytes of type and two of class.
std::size_t question_size(const Question& q) { return q.name.wire_size() + 4; }

Name Name::from_dotted(std::string_view text) {
  Name out;
  // A trailing dot is dropped, so "_http._tcp.local." gives three labels, and "." or "" gives
  // none.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  while (!text.empty()) {
    const auto dot = text.find('.');
    out.labels.emplace_back(text.substr(0, dot));
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    if (dot != std::string_view::npos && text.empty()) out.labels.emplace_back();  // "a.." keeps its empty label
  }
  return out;
}

std::string Name::text() const {
  if (labels.empty()) return ".";
  std::string out;
  for (const auto& l : labels) {
    out += l;
    out.push_back('.');
  }
  return out;
}

Name Name::folded() const {
  Name out = *this;
  for (auto& l : out.labels)
    for (char& c : l) c = ascii_lower(c);
  return out;
}

std::size_t Name::wire_size() const {
  std::size_t n = 1;
  // Equals the bytes write_name produces for a name whose labels it accepts.
  for (const auto& l : labels) n += 1 + l.size();
  return n;
}

bool names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool names_equal(const Name& a, const Name& b) {
  // Compares both full ranges, so names with different label counts are unequal.
  return std::equal(a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
                    [](const std::string& x, const std::string& y) { return names_equal(x, y); });
}

}  // namespace rdz::mdns
