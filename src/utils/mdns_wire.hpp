#pragma once
// DNS messages as mDNS uses them: the reader of responses (PTR, SRV, TXT, A,
// AAAA; other types skipped by their length) and the writer of queries.
//
// Input comes from anyone on the link, so the reader trusts nothing: every
// length is checked against the message, a compressed name may only point
// backwards (each jump strictly before the previous one, so no loop can
// form), a name holds at most 255 bytes, and any violation throws
// rdz::Error for the whole message.
//
// Names are kept as their labels: a label may hold any byte, a dot included
// (an instance name is free text), so a name is never joined on dots and
// split again to go back on the wire.
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rdz::mdns {

enum class RrType : std::uint16_t { A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33 };

inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::size_t kMaxNameLength = 255;
inline constexpr std::size_t kMaxPointerJumps = 64;

struct Name {
  std::vector<std::string> labels;  // without the root

  // From dotted text whose labels hold no dot (a service type, a test's
  // name); "." and "" are the root.
  static Name from_dotted(std::string_view text);
  // The labels joined by '.', with a final '.': the form logs and results show.
  std::string text() const;
  // ASCII letters in lower case: the form names are compared and kept under.
  Name folded() const;
  // Uncompressed size on the wire, the root's byte included.
  std::size_t wire_size() const;
  auto operator<=>(const Name&) const = default;
  bool operator==(const Name&) const = default;
};

// One TXT string: "key=value", or "key" alone (no value).
struct TxtEntry {
  std::string key;
  std::optional<std::string> value;  // raw bytes
  bool operator==(const TxtEntry&) const = default;
};

struct Question {
  Name name;
  RrType type;
  bool unicast_response = false;  // the QU bit
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t rrclass = 0;  // without the cache-flush bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  // PTR: the pointed-to name; SRV: the target host.
  Name target;
  std::uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<TxtEntry> txt;                          // TXT
  std::vector<std::uint8_t> address;                  // A: 4 bytes, AAAA: 16 bytes
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> records;  // answers, authority and additional, in order

  bool is_response() const { return (flags & 0x8000) != 0; }
};

// Reads one whole message; throws rdz::Error naming what is wrong.
Message parse_message(std::span<const std::uint8_t> data);

// A query holding `questions`, names written without compression. Throws
// rdz::Error for a name that cannot be written (a label over 63 bytes, an
// empty label, more than 255 bytes).
std::vector<std::uint8_t> build_query(std::uint16_t id, std::span<const Question> questions);

// Encoded size of a question, for splitting queries into datagrams.
std::size_t question_size(const Question& q);

// ASCII case-insensitive comparison, as DNS compares labels.
bool names_equal(std::string_view a, std::string_view b);
bool names_equal(const Name& a, const Name& b);

}  // namespace rdz::mdns
