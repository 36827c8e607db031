// The mDNS message reader against hostile input, the query writer, TXT
// lookup and the duration text of the scan's debug lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "utils/mdns.hpp"
#include "utils/mdns_wire.hpp"

namespace {

using namespace rdz::mdns;
using Bytes = std::vector<std::uint8_t>;

// Builds a 12-byte header: id 0, then the flags, the question count and the answer count, with
// authority and additional counts of 0. Only the low byte of each count is written, so counts
// above 255 cannot be built. The default 0x8400 has the response bit set.
Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t flags = 0x8400) {
  return Bytes{0, 0, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags), 0,
               static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an), 0, 0, 0, 0};
}
// Each int is cut to its low byte, so callers split 16-bit values themselves, as in 0xC0 | (prev
// >> 8).
void put(Bytes& b, std::initializer_list<int> v) {
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
}
// Writes plain labels, each a length byte then its text, and ends with the zero root byte. For
// example, {"h", "local"} gives 1 'h' 5 'l' 'o' 'c' 'a' 'l' 0, which is nine bytes.
void label_name(Bytes& b, std::initializer_list<std::string> labels) {
  for (const auto& l : labels) {
    b.push_back(static_cast<std::uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
}
// type, class IN (with the cache-flush bit when asked), TTL 120, then rdlength.
void rr_fixed(Bytes& b, int type, int rdlength, bool flush = false) {
  // The type's high byte is always written as 0, so only types below 256 fit. rdlength is split
  // big-endian, so 314 gives 1, 58.
  put(b, {0, type, flush ? 0x80 : 0, 1, 0, 0, 0, 120, rdlength >> 8, rdlength & 0xFF});
}

// A response as a responder sends it: PTR answer, then SRV, TXT and A
// additionals whose names point back into the PTR.
Bytes full_response() {
  // header() leaves the additional count at 0, so all four records are counted as answers. The
  // offsets below all start from the 12-byte header.
  Bytes b = header(0, 4);
  const std::size_t type_at = b.size();  // 12
  label_name(b, {"_velmora-eeg", "_tcp", "local"});
  rr_fixed(b, 12, 6);
  const std::size_t inst_at = b.size();
  // These six bytes match the PTR rdlength: the label cap, then a pointer to offset 12, giving
  // cap._velmora-eeg._tcp.local.
  put(b, {3, 'c', 'a', 'p', 0xC0, static_cast<int>(type_at)});
  put(b, {0xC0, static_cast<int>(inst_at)});
  rr_fixed(b, 33, 6 + 7, true);
  put(b, {0, 0, 0, 0, 0x1F, 0x90});  // port 8080
  const std::size_t host_at = b.size();
  // type_at + 18 is 30. The _velmora-eeg label takes 1 + 12 bytes and _tcp takes 1 + 4, so the
  // pointer lands on the local label.
  put(b, {4, 'h', 'o', 's', 't', 0xC0, static_cast<int>(type_at + 18)});  // "host.local."
  put(b, {0xC0, static_cast<int>(inst_at)});
  // There are four strings, each a length byte plus its text: 9 + 6 + 1 + 7 = 23. The 1 is the
  // empty string below.
  rr_fixed(b, 16, 9 + 6 + 1 + 7);
  put(b, {8, 's', 'n', '=', 'A', 'b', '1', '2', '3'});
  put(b, {5, 'm', 'o', 'd', 'e', 'l'});
  // A zero-length string. The test expects three TXT entries for four strings, so this one must
  // give no entry.
  put(b, {0});
  // Split at the first '=', this gives key x and value =y=z.
  put(b, {6, 'x', '=', '=', 'y', '=', 'z'});
  put(b, {0xC0, static_cast<int>(host_at)});
  rr_fixed(b, 1, 4, true);
  put(b, {192, 168, 1, 20});
  return b;
}

TEST(MdnsWire, ReadsAResponderAnswerWithCompressedNames) {
  const Message m = parse_message(full_response());
  EXPECT_TRUE(m.is_response());
  ASSERT_EQ(m.records.size(), 4u);
  EXPECT_EQ(m.records[0].name.text(), "_velmora-eeg._tcp.local.");
  EXPECT_EQ(m.records[0].target.text(), "cap._velmora-eeg._tcp.local.");
  EXPECT_EQ(m.records[1].name.text(), "cap._velmora-eeg._tcp.local.");
  EXPECT_EQ(m.records[1].port, 8080);
  // The class bytes 0x80 0x01 come back as cache_flush plus kClassIn, so the flush bit stays out
  // of rrclass.
  EXPECT_TRUE(m.records[1].cache_flush);
  EXPECT_EQ(m.records[1].rrclass, kClassIn);
  EXPECT_EQ(m.records[1].target.text(), "host.local.");
  const std::vector<TxtEntry> txt{{"sn", "Ab123"}, {"model", std::nullopt}, {"x", "=y=z"}};
  EXPECT_EQ(m.records[2].txt, txt);
  EXPECT_EQ(m.records[3].name.text(), "host.local.");
  EXPECT_EQ(m.records[3].address, (Bytes{192, 168, 1, 20}));
  EXPECT_EQ(m.records[3].ttl, 120u);
}

TEST(MdnsWire, SkipsUnknownRecordTypesByLength) {
  Bytes b = header(0, 2);
  label_name(b, {"x", "local"});
  rr_fixed(b, 47, 3);  // NSEC, not read
  // These three bytes are stepped over by rdlength alone. The record stays in the list, so two
  // records come back.
  put(b, {0xC0, 12, 0});
  put(b, {0xC0, 12});
  rr_fixed(b, 28, 16);
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<std::uint8_t>(i));
  const Message m = parse_message(b);
  ASSERT_EQ(m.records.size(), 2u);
  EXPECT_EQ(m.records[1].address.size(), 16u);
}

struct Hostile {
  const char* name;
  Bytes data;
};

std::vector<Hostile> hostile_messages() {
  std::vector<Hostile> v;
  v.push_back({"EmptyInput", {}});
  v.push_back({"ShortHeader", Bytes{0, 0, 0x84, 0}});
  {
    Bytes b = header(0, 1);  // a pointer to itself
    put(b, {0xC0, 12});
    rr_fixed(b, 1, 4);
    put(b, {1, 2, 3, 4});
    v.push_back({"PointerToItself", b});
  }
  {
    Bytes b = header(0, 2);  // two names pointing at each other
    put(b, {1, 'a', 0xC0, 30});  // at 12: 'a', then on to the second name
    rr_fixed(b, 1, 4);
    put(b, {1, 2, 3, 4});
    put(b, {1, 'b', 0xC0, 12});  // at 30: 'b', then back to the first
    rr_fixed(b, 1, 4);
    put(b, {1, 2, 3, 4});
    v.push_back({"PointerPingPong", b});
  }
  {
    Bytes b = header(0, 1);  // points forward, into its own record
    // Offset 20 is the third TTL byte, a 0, which on its own reads as a root name. So the refusal
    // cannot come from what the pointer reaches.
    put(b, {0xC0, 20});
    rr_fixed(b, 1, 4);
    put(b, {1, 2, 3, 4});
    v.push_back({"ForwardPointer", b});
  }
  {
    Bytes b = header(0, 1);
    // Both top bits are set, which makes this a pointer to offset 0x3FFF, 16383, in a message of
    // 28 bytes.
    put(b, {0xFF, 0xFF});  // far past the end
    rr_fixed(b, 1, 4);
    put(b, {1, 2, 3, 4});
    v.push_back({"PointerOutOfRange", b});
  }
  {
    Bytes b = header(0, 1);
    // The message ends right after the pointer's first byte, so its offset byte is missing.
    put(b, {0xC0});  // pointer cut in half
    v.push_back({"TruncatedPointer", b});
  }
  {
    Bytes b = header(0, 1);
    put(b, {40, 'a', 'b'});  // a label longer than the message
    v.push_back({"LabelPastEnd", b});
  }
  {
    Bytes b = header(0, 1);
    // Top bits 01 are neither a length (00) nor a pointer (11).
    put(b, {0x40, 'a', 0});  // extended label type
    rr_fixed(b, 1, 4);
    put(b, {1, 2, 3, 4});
    v.push_back({"ReservedLabelType", b});
  }
  {
    Bytes b = header(0, 1);  // 5 labels of 63 bytes: 320 bytes of name
    for (int i = 0; i < 5; ++i) {
      b.push_back(63);
      b.insert(b.end(), 63, 'x');
    }
    b.push_back(0);
    rr_fixed(b, 1, 4);
    put(b, {1, 2, 3, 4});
    v.push_back({"NameOver255Bytes", b});
  }
  {
    // Five names in the data of a skipped record, each one label of 60 bytes
    // and a pointer to the one before; the next record's name points at the
    // last: every jump goes backwards, but the name would be 305 bytes.
    Bytes b = header(0, 2);
    label_name(b, {"h"});
    // rdlength covers all five names. The first is 1 + 60 + 1 = 62 bytes, and each later one is 1
    // + 60 + 2 = 63 because it ends in a pointer.
    rr_fixed(b, 99, 62 + 4 * 63);
    std::size_t prev = 0;
    // The names start at 25, 87, 150, 213 and 276. Offsets above 255 need the pointer's high bits,
    // so 276 is written as 0xC1 0x14.
    for (int i = 0; i < 5; ++i) {
      const std::size_t at = b.size();
      b.push_back(60);
      b.insert(b.end(), 60, 'y');
      if (i == 0) b.push_back(0);
      else put(b, {0xC0 | static_cast<int>(prev >> 8), static_cast<int>(prev & 0xFF)});
      prev = at;
    }
    put(b, {0xC0 | static_cast<int>(prev >> 8), static_cast<int>(prev & 0xFF)});
    rr_fixed(b, 1, 4);
    put(b, {1, 2, 3, 4});
    v.push_back({"ChainedNamesOver255Bytes", b});
  }
  {
    Bytes b = header(0, 1);
    label_name(b, {"h", "local"});
    rr_fixed(b, 1, 40);  // rdlength past the end
    put(b, {1, 2, 3, 4});
    v.push_back({"RdlengthPastEnd", b});
  }
  {
    Bytes b = header(0, 1);
    label_name(b, {"h", "local"});
    // An A record's data must be exactly four bytes.
    rr_fixed(b, 1, 5);  // an A record of 5 bytes
    put(b, {1, 2, 3, 4, 5});
    v.push_back({"ARecordWrongLength", b});
  }
  {
    Bytes b = header(0, 1);
    label_name(b, {"h", "local"});
    // SRV data needs six bytes of priority, weight and port before its target.
    rr_fixed(b, 33, 4);  // SRV shorter than its fixed part
    put(b, {0, 0, 0, 0});
    v.push_back({"SrvTooShort", b});
  }
  {
    Bytes b = header(0, 1);
    label_name(b, {"h", "local"});
    // The message holds the whole target, 4 host 0, but rdlength 8 covers only 2 of its 6 bytes.
    // So the bound has to come from rdlength, not from the end of the message.
    rr_fixed(b, 33, 8);  // SRV whose target runs past its rdlength
    put(b, {0, 0, 0, 0, 0, 80, 4, 'h', 'o', 's', 't', 0});
    v.push_back({"SrvTargetPastRdlength", b});
  }
  {
    Bytes b = header(0, 1);
    label_name(b, {"h", "local"});
    // All three name bytes are present; only rdlength 2 cuts the name short.
    rr_fixed(b, 12, 2);  // PTR rdlength shorter than its name
    put(b, {1, 'x', 0});
    v.push_back({"PtrNamePastRdlength", b});
  }
  {
    Bytes b = header(0, 1);
    label_name(b, {"h", "local"});
    rr_fixed(b, 16, 3);  // TXT string longer than the record
    put(b, {9, 'a', 'b'});
    v.push_back({"TxtStringPastRecord", b});
  }
  {
    // 255 answers are claimed, but only one is present.
    Bytes b = header(0, 0xFF);  // counts far above what the message holds
    label_name(b, {"h", "local"});
    rr_fixed(b, 1, 4);
    put(b, {1, 2, 3, 4});
    v.push_back({"CountsAboveContent", b});
  }
  {
    // Three questions are counted, but the first has no type or class after its name.
    Bytes b = header(3, 0);
    label_name(b, {"q", "local"});
    v.push_back({"QuestionCut", b});
  }
  return v;
}

class MdnsWireHostile : public ::testing::TestWithParam<Hostile> {};

TEST_P(MdnsWireHostile, IsRefusedWithAnError) {
  EXPECT_THROW(parse_message(GetParam().data), rdz::Error);
}

// Each case is named by Hostile::name, which gtest accepts only as letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MdnsWireHostile, ::testing::ValuesIn(hostile_messages()),
                         [](const auto& info) { return std::string(info.param.name); });

// full_response() is 129 bytes with nothing after the last address byte. So each prefix from 0 to
// 128 bytes lacks data that a count or length asks for.
TEST(MdnsWire, EveryTruncationOfAGoodMessageIsRefused) {
  const Bytes good = full_response();
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_THROW(parse_message(std::span(good.data(), n)), rdz::Error) << "length " << n;
}

TEST(MdnsWire, BackwardPointerChainsWithinLimitsAreRead) {
  // local. <- _tcp.local. <- _x._tcp.local., kept in a skipped record's data:
  // each pointer aims below the last.
  Bytes b = header(0, 2);
  label_name(b, {"h"});
  // The offsets come from 12 header bytes, 3 for h and 10 for this fixed part. local is 7 bytes
  // from 25, _tcp plus its pointer is 7 from 32, and _x plus its pointer is 5 from 39: 19 in all.
  rr_fixed(b, 99, 19);
  label_name(b, {"local"});                    // at 25
  put(b, {4, '_', 't', 'c', 'p', 0xC0, 25});  // at 32
  put(b, {2, '_', 'x', 0xC0, 32});            // at 39
  // This name and the PTR target both follow 39 to 32 to 25, three names deep, each jump going to
  // a lower offset.
  put(b, {0xC0, 39});
  rr_fixed(b, 12, 2);
  put(b, {0xC0, 39});
  const Message m = parse_message(b);
  ASSERT_EQ(m.records.size(), 2u);
  EXPECT_EQ(m.records[1].name.text(), "_x._tcp.local.");
  EXPECT_EQ(m.records[1].target.text(), "_x._tcp.local.");
}

TEST(MdnsWire, QueryRoundTripsThroughTheReader) {
  const std::vector<Question> qs{{Name::from_dotted("_velmora-eeg._tcp.local."), RrType::PTR},
                                 {Name::from_dotted("host.local."), RrType::AAAA, true}};
  // The id 0x1234 is written big-endian in the first two bytes.
  const Bytes q = build_query(0x1234, qs);
  EXPECT_EQ(q[0], 0x12);
  EXPECT_EQ(q[1], 0x34);
  std::size_t size = 12;
  for (const auto& x : qs) size += question_size(x);
  // The size equals the header plus the question sizes, so nothing trails the questions.
  EXPECT_EQ(q.size(), size);
  const Message m = parse_message(q);
  EXPECT_FALSE(m.is_response());
  ASSERT_EQ(m.questions.size(), 2u);
  EXPECT_EQ(m.questions[0].name.text(), "_velmora-eeg._tcp.local.");
  EXPECT_EQ(m.questions[0].type, RrType::PTR);
  EXPECT_FALSE(m.questions[0].unicast_response);
  EXPECT_EQ(m.questions[1].type, RrType::AAAA);
  EXPECT_TRUE(m.questions[1].unicast_response);
}

TEST(MdnsWire, ALabelHoldingADotStaysOneLabel) {
  const Name dotted{{"cap.v2", "_velmora-eeg", "_tcp", "local"}};
  const std::vector<Question> qs{{dotted, RrType::SRV}};
  const Bytes q = build_query(0, qs);
  EXPECT_EQ(q.size(), 12 + question_size(qs[0]));
  // Bytes 12 to 18 are length 6 and then six characters, with the dot kept inside the label.
  EXPECT_EQ(Bytes(q.begin() + 12, q.begin() + 19), (Bytes{6, 'c', 'a', 'p', '.', 'v', '2'}));
  const Message m = parse_message(q);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(m.questions[0].name, dotted);
  EXPECT_EQ(m.questions[0].name.text(), "cap.v2._velmora-eeg._tcp.local.");
  // names_equal ignores case label by label. from_dotted splits cap.v2 into two labels, so the
  // same text() is not the same name.
  EXPECT_TRUE(names_equal(m.questions[0].name, Name{{"CAP.V2", "_VELMORA-eeg", "_tcp", "LOCAL"}}));
  EXPECT_FALSE(names_equal(m.questions[0].name, Name::from_dotted("cap.v2._velmora-eeg._tcp.local.")));
}

TEST(MdnsWire, UnwritableNamesAreRefused) {
  const std::string label60(60, 'y');
  const std::string over255 = label60 + "." + label60 + "." + label60 + "." + label60 + "." + label60 + ".";
  // from_dotted runs outside EXPECT_THROW, so it must accept these names. build_query alone
  // refuses the empty label, the 64-byte label and the 306-byte name (five labels of 1 + 60, plus
  // the root byte).
  for (const std::string& bad : {std::string("a..local."), std::string(64, 'x') + ".local.", over255}) {
    const std::vector<Question> qs{{Name::from_dotted(bad), RrType::A}};
    EXPECT_THROW(build_query(0, qs), rdz::Error) << bad;
  }
}

TEST(MdnsTxt, KeysIgnoreCaseValuesAreTextFirstEntryCounts) {
  const std::vector<TxtEntry> txt{{"Model", "W-32"},  {"SN", "Ab1"},     {"sn", "second"},
                                  {"empty", ""},      {"bare", std::nullopt},
                                  {"bad", std::string("\xff\xfe", 2)}};
  EXPECT_EQ(txt_value(txt, "model"), "W-32");
  // Lookup ignores case and the first match wins: SN comes before sn, so sn gives Ab1.
  EXPECT_EQ(txt_value(txt, "sn"), "Ab1");
  // An empty value, no value and the two raw bytes of bad all read as an empty string. Only a
  // missing key or an empty list gives nullopt.
  EXPECT_EQ(txt_value(txt, "EMPTY"), "");
  EXPECT_EQ(txt_value(txt, "bare"), "");
  EXPECT_EQ(txt_value(txt, "bad"), "");
  EXPECT_EQ(txt_value(txt, "missing"), std::nullopt);
  EXPECT_EQ(txt_value({}, "sn"), std::nullopt);
}

TEST(MdnsScanText, DurationsReadLikeTheirDebugForm) {
  using namespace std::chrono;
  // The unit follows the size: 150 ns stays in ns, 1000 ns becomes 1µs, 999 ms stays in ms and 1 s
  // becomes s. The fraction drops trailing zeros but keeps inner ones: 17250 ns is 17.25µs and
  // 2000345 ns is 2.000345ms.
  EXPECT_EQ(duration_text(nanoseconds(0)), "0ns");
  EXPECT_EQ(duration_text(nanoseconds(150)), "150ns");
  EXPECT_EQ(duration_text(nanoseconds(1'000)), "1\u00b5s");
  EXPECT_EQ(duration_text(nanoseconds(17'250)), "17.25\u00b5s");
  EXPECT_EQ(duration_text(nanoseconds(2'000'345)), "2.000345ms");
  EXPECT_EQ(duration_text(milliseconds(999)), "999ms");
  EXPECT_EQ(duration_text(seconds(1)), "1s");
  EXPECT_EQ(duration_text(milliseconds(1500)), "1.5s");
  EXPECT_EQ(duration_text(nanoseconds(61'000'000'001)), "61.000000001s");
}

}  // namespace
