// The browser's cache rules, stepped through time by hand: cache-flush,
// asking again while an instance lives, the bound on instances, names kept
// as labels.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "utils/mdns_cache.hpp"

namespace {

using namespace rdz::mdns;
using namespace std::chrono_literals;
using Clock = MdnsCache::Clock;

const std::string kType = "_x._tcp.local.";
const Name kCap = Name{{"cap", "_x", "_tcp", "local"}};
const Name kHost = Name::from_dotted("cap.local.");

Record record(RrType type, const Name& name, std::uint32_t ttl, bool flush) {
  Record r;
  r.name = name;
  r.type = static_cast<std::uint16_t>(type);
  r.rrclass = kClassIn;
  r.cache_flush = flush;
  r.ttl = ttl;
  return r;
}
Record ptr(const Name& instance, std::uint32_t ttl = 4500, bool flush = false) {
  Record r = record(RrType::PTR, Name::from_dotted(kType), ttl, flush);
  r.target = instance;
  return r;
}
Record srv(const Name& instance, std::uint32_t ttl = 120, const Name& host = kHost, std::uint16_t port = 4000) {
  Record r = record(RrType::SRV, instance, ttl, true);
  r.target = host;
  r.port = port;
  return r;
}
Record txt(const Name& instance, std::uint32_t ttl = 4500) {
  Record r = record(RrType::TXT, instance, ttl, true);
  r.txt = {{"sn", "A1"}};
  return r;
}
Record addr(std::vector<std::uint8_t> bytes, std::uint32_t ttl = 120, bool flush = true, const Name& host = kHost) {
  Record r = record(bytes.size() == 4 ? RrType::A : RrType::AAAA, host, ttl, flush);
  r.address = std::move(bytes);
  return r;
}
Message response(std::vector<Record> records) {
  Message m;
  m.flags = 0x8400;
  m.records = std::move(records);
  return m;
}

bool asks(const MdnsCache::Step& s, const Name& name, RrType type) {
  return std::any_of(s.questions.begin(), s.questions.end(),
                     [&](const Question& q) { return names_equal(q.name, name) && q.type == type; });
}

// The addresses of the last resolution in `events`, as text; "none" without one.
std::vector<std::string> resolved(const std::vector<BrowseEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->kind != BrowseEvent::Kind::ServiceResolved) continue;
    std::vector<std::string> out;
    for (const auto& a : it->service->addresses) out.push_back(a.to_string());
    return out;
  }
  return {"none"};
}

std::vector<BrowseEvent> joined(std::vector<BrowseEvent> a, const std::vector<BrowseEvent>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class MdnsCacheTest : public ::testing::Test {
 protected:
  MdnsCacheTest() { cache.browse(kType, t0); }

  // Takes in `records` at t0 + `at`, then steps: the events of both.
  std::vector<BrowseEvent> feed(Clock::duration at, std::vector<Record> records) {
    auto events = cache.receive(response(std::move(records)), t0 + at);
    return joined(std::move(events), cache.step(t0 + at).events);
  }

  MdnsCache cache{7};
  const Clock::time_point t0 = Clock::now();
};

// --- cache-flush -------------------------------------------------------

struct FlushCase {
  const char* name;
  Clock::duration delay;  // between the old address and the new
  bool flush;             // on the new one
  std::vector<std::string> offered;
};

class MdnsCacheFlush : public MdnsCacheTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(MdnsCacheFlush, ReplacesOnlyOlderRecordsOfTheSameNameAndType) {
  const FlushCase& c = GetParam();
  feed(0s, {ptr(kCap), srv(kCap), txt(kCap), addr({10, 0, 0, 1}), addr({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})});
  const auto events = feed(c.delay, {addr({10, 0, 0, 2}, 120, c.flush)});
  EXPECT_EQ(resolved(events), c.offered);
  // A flushed record is gone a second later; nothing else changes then.
  const auto later = cache.step(t0 + c.delay + 1500ms);
  EXPECT_EQ(resolved(later.events), std::vector<std::string>{"none"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MdnsCacheFlush,
    ::testing::Values(
        FlushCase{"FlushAfterASecondReplacesTheOldAddressButNotTheOtherFamily", 5s, true, {"10.0.0.2", "fe80::1"}},
        FlushCase{"FlushWithinASecondKeepsBoth", 500ms, true, {"10.0.0.1", "10.0.0.2", "fe80::1"}},
        FlushCase{"SharedRecordAddsToTheOld", 5s, false, {"10.0.0.1", "10.0.0.2", "fe80::1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MdnsCacheTest, ARecordAnnouncedAgainAfterItsFlushIsOfferedAgain) {
  feed(0s, {ptr(kCap), srv(kCap), txt(kCap), addr({10, 0, 0, 1})});
  EXPECT_EQ(resolved(feed(5s, {addr({10, 0, 0, 2})})), (std::vector<std::string>{"10.0.0.2"}));
  // Both announced in one burst: the second does not flush the first.
  EXPECT_EQ(resolved(feed(10s, {addr({10, 0, 0, 1}), addr({10, 0, 0, 2})})),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

TEST_F(MdnsCacheTest, AFlushMakesRoomInAHostFullOfAddresses) {
  std::vector<Record> many{ptr(kCap), srv(kCap), txt(kCap)};
  for (int i = 1; i <= 20; ++i) many.push_back(addr({10, 0, 0, static_cast<std::uint8_t>(i)}, 120, false));
  EXPECT_EQ(resolved(feed(0s, many)).size(), 16u);  // the bound per host
  EXPECT_EQ(resolved(feed(5s, {addr({10, 0, 1, 1})})), std::vector<std::string>{"10.0.1.1"});
}

TEST_F(MdnsCacheTest, FlushedPointerEndsTheOtherInstancesOfTheTypeASecondLater) {
  const Name other{{"other", "_x", "_tcp", "local"}};
  feed(0s, {ptr(other)});
  feed(5s, {ptr(kCap, 4500, true)});
  const auto later = cache.step(t0 + 6s + 1ms);
  ASSERT_EQ(later.events.size(), 1u);
  EXPECT_EQ(later.events[0].kind, BrowseEvent::Kind::ServiceRemoved);
  EXPECT_EQ(later.events[0].fullname, "other._x._tcp.local.");
  EXPECT_EQ(cache.instance_count(), 1u);
}

// --- asking again --------------------------------------------------------

TEST_F(MdnsCacheTest, RecordsHeldAreAskedForAgainAt80To95PercentOfTheirLifetime) {
  feed(0s, {ptr(kCap, 100), srv(kCap, 10), txt(kCap, 4500), addr({10, 0, 0, 1}, 120)});
  // Steps every 10 ms: when the SRV is asked for, and for the instance's PTR.
  std::vector<double> srv_asks, ptr_asks;
  for (auto t = 10ms; t < 100s; t += 10ms) {
    const auto s = cache.step(t0 + t);
    if (asks(s, kCap, RrType::SRV)) srv_asks.push_back(std::chrono::duration<double>(t).count());
    if (asks(s, Name::from_dotted(kType), RrType::PTR) && t > 70s) ptr_asks.push_back(std::chrono::duration<double>(t).count());
    if (t == 8300ms) feed(t, {srv(kCap, 10)});  // the answer to the first refresh
  }
  // 8-8.2 s; renewed at 8.3 s: 16.3, 16.8, 17.3 and 17.8 s (each up to 0.2 s
  // later); gone at 18.3 s and asked for at once, then after 1, 2, 4, 8, 16, 32 s.
  ASSERT_GE(srv_asks.size(), 6u);
  EXPECT_GE(srv_asks[0], 8.0);
  EXPECT_LE(srv_asks[0], 8.21);
  const double points[] = {16.3, 16.8, 17.3, 17.8};
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(srv_asks[1 + i], points[i]);
    EXPECT_LE(srv_asks[1 + i], points[i] + 0.21);
  }
  const std::vector<double> missing(srv_asks.begin() + 5, srv_asks.end());
  const std::vector<double> want{18.3, 19.3, 21.3, 25.3, 33.3, 49.3, 81.3};
  ASSERT_EQ(missing.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(missing[i], want[i], 0.02) << i;
  // The PTR itself is refreshed too: 80-82 s of its 100.
  ASSERT_FALSE(ptr_asks.empty());
  EXPECT_GE(ptr_asks[0], 80.0);
  EXPECT_LE(ptr_asks[0], 82.01);
}

TEST_F(MdnsCacheTest, MissingRecordsOfALiveInstanceAreAskedForWithoutEnd) {
  feed(0s, {ptr(kCap)});
  // Stepped when the cache says; asks go on at the longest interval.
  std::vector<Clock::time_point> asks_at;
  Clock::time_point now = t0;
  for (int i = 0; i < 40; ++i) {
    const auto s = cache.step(now);
    if (asks(s, kCap, RrType::SRV)) {
      EXPECT_TRUE(asks(s, kCap, RrType::TXT));
      asks_at.push_back(now);
    }
    ASSERT_LT(s.next, t0 + 3600s);
    now = std::max(s.next, now + 1ms);
  }
  // Asked at 0 s (by feed), then 1, 3, 7, ... s: the intervals double up to 60 s and stay.
  ASSERT_GE(asks_at.size(), 20u);
  EXPECT_EQ(asks_at[0] - t0, Clock::duration(1s));
  EXPECT_EQ(asks_at[1] - asks_at[0], Clock::duration(2s));
  EXPECT_EQ(asks_at[2] - asks_at[1], Clock::duration(4s));
  EXPECT_EQ(asks_at.back() - asks_at[asks_at.size() - 2], Clock::duration(60s));
  // An answer starts the back-off again: the address is asked for at once.
  cache.receive(response({srv(kCap), txt(kCap)}), now);
  EXPECT_TRUE(asks(cache.step(now), kHost, RrType::A));
}

TEST_F(MdnsCacheTest, AnInstanceWithAllItNeedsAsksForNothingUntilItsRefreshPoints) {
  cache.receive(response({ptr(kCap), srv(kCap), txt(kCap)}), t0);
  const auto s = cache.step(t0);
  EXPECT_TRUE(asks(s, kHost, RrType::A));
  EXPECT_TRUE(asks(s, kHost, RrType::AAAA));
  EXPECT_FALSE(asks(s, kCap, RrType::SRV));
  EXPECT_EQ(resolved(feed(20ms, {addr({10, 0, 0, 1})})), std::vector<std::string>{"10.0.0.1"});
  // Only the type's own back-off queries until the SRV and the address reach 80 %.
  for (auto t = 30ms; t < 96s; t += 500ms)
    for (const auto& q : cache.step(t0 + t).questions) EXPECT_EQ(q.type, RrType::PTR) << t.count();
}

TEST_F(MdnsCacheTest, AnSrvBackAfterItExpiredIsToldAgain) {
  feed(0s, {ptr(kCap), srv(kCap, 10), txt(kCap), addr({10, 0, 0, 1})});
  cache.step(t0 + 10s);  // the SRV expired: not handed to a new listener
  const auto handover = cache.browse(kType, t0 + 10s);
  ASSERT_EQ(handover.size(), 1u);
  EXPECT_EQ(handover[0].kind, BrowseEvent::Kind::ServiceFound);
  EXPECT_EQ(resolved(feed(11s, {srv(kCap, 10)})), std::vector<std::string>{"10.0.0.1"});
}

// --- the bound on instances -------------------------------------------------

Name numbered(const std::string& prefix, int i) { return Name{{prefix + std::to_string(i), "_x", "_tcp", "local"}}; }

TEST_F(MdnsCacheTest, AFloodOfUnresolvedPointersCannotKeepANewInstanceOut) {
  std::vector<Record> flood;
  for (int i = 0; i < 300; ++i) flood.push_back(ptr(numbered("zz-", i)));  // after "cap" in name order
  feed(0s, flood);
  EXPECT_EQ(cache.instance_count(), kMaxInstancesPerType);
  // Within their time to resolve, the instances found stay and the cap waits.
  EXPECT_TRUE(feed(1s, {ptr(kCap)}).empty());
  auto events = feed(5s, {ptr(kCap), srv(kCap), txt(kCap), addr({10, 0, 0, 1})});
  EXPECT_EQ(cache.instance_count(), kMaxInstancesPerType);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, BrowseEvent::Kind::ServiceRemoved);
  EXPECT_EQ(events[1].kind, BrowseEvent::Kind::ServiceFound);
  EXPECT_EQ(events[1].fullname, "cap._x._tcp.local.");
  EXPECT_EQ(resolved(events), std::vector<std::string>{"10.0.0.1"});
  // The flood again, later: the names left out take the places of as many
  // others, once; from then on the names evicted stay out and nothing churns.
  EXPECT_LE(feed(10s, flood).size(), 2u * (300 - kMaxInstancesPerType + 1));
  EXPECT_TRUE(feed(15s, flood).empty());
  // A new listener is told of every instance found, then of the resolved
  // one, last: falling behind loses found events, not the resolution.
  const auto handover = cache.browse(kType, t0 + 11s);
  ASSERT_EQ(handover.size(), kMaxInstancesPerType + 1);
  EXPECT_EQ(handover.back().kind, BrowseEvent::Kind::ServiceResolved);
  EXPECT_EQ(handover.back().fullname, "cap._x._tcp.local.");
}

TEST_F(MdnsCacheTest, OnlyUnresolvedInstancesThatHadTheirTimeAreEvictedOldestFirst) {
  for (int i = 0; i < 254; ++i)
    feed(0s, {ptr(numbered("real-", i)), srv(numbered("real-", i)), txt(numbered("real-", i)), addr({10, 0, 0, 1})});
  feed(1s, {ptr(numbered("old-", 0))});
  feed(2s, {ptr(numbered("old-", 1))});
  struct Step {
    Clock::duration at;
    const char* name;
    int number;
    const char* evicted;  // nullptr: refused, or taken with room to spare
  };
  const Step steps[] = {
      {10s, "new-", 0, "old-0"},  // the oldest of two
      {11s, "new-", 1, "old-1"},
      {12s, "new-", 2, nullptr},  // new-0 and new-1 are too young
      {30s, "old-", 0, nullptr},  // evicted a moment ago: stays out
      {31s, "new-", 2, "new-0"},
  };
  for (const auto& st : steps) {
    const auto events = feed(st.at, {ptr(numbered(st.name, st.number))});
    if (!st.evicted) {
      EXPECT_TRUE(events.empty()) << st.name << st.number;
      continue;
    }
    ASSERT_EQ(events.size(), 2u) << st.name << st.number;
    EXPECT_EQ(events[0].kind, BrowseEvent::Kind::ServiceRemoved);
    EXPECT_EQ(events[0].fullname, std::string(st.evicted) + "._x._tcp.local.");
  }
  // Every instance resolved: a new one is refused.
  feed(32s, {srv(numbered("new-", 1)), txt(numbered("new-", 1)), srv(numbered("new-", 2)), txt(numbered("new-", 2))});
  EXPECT_TRUE(feed(60s, {ptr(numbered("new-", 3))}).empty());
  EXPECT_EQ(cache.instance_count(), kMaxInstancesPerType);
}

// An instance counts as resolved only while it has its SRV, its TXT and a
// live address: one that lost any of them, or never had an address, gives
// its place to a new instance like one that never resolved.
struct LossCase {
  const char* name;
  std::vector<Record> records;  // of "lossy", at 0 s, beside its PTR
  bool complete;                // at first: nothing makes room while it is
  std::vector<Record> later;    // at 10 s
};

const Name kLossy = Name{{"lossy", "_x", "_tcp", "local"}};
const Name kLossyHost = Name::from_dotted("lossy.local.");

class MdnsCacheLoss : public MdnsCacheTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(MdnsCacheLoss, AnInstanceMissingWhatAScanNeedsIsEvictedBeforeANewOneIsRefused) {
  const LossCase& c = GetParam();
  for (int i = 0; i < 255; ++i)
    feed(0s, {ptr(numbered("real-", i)), srv(numbered("real-", i)), txt(numbered("real-", i)), addr({10, 0, 0, 1}, 4500)});
  std::vector<Record> lossy{ptr(kLossy)};
  lossy.insert(lossy.end(), c.records.begin(), c.records.end());
  feed(0s, lossy);
  ASSERT_EQ(cache.instance_count(), kMaxInstancesPerType);
  cache.step(t0 + 3s);  // past its wait for an address: told as resolved with what it has
  if (c.complete) {
    EXPECT_TRUE(feed(5s, {ptr(numbered("new-", 0))}).empty());  // nothing makes room while it is
  }
  if (!c.later.empty()) feed(10s, c.later);
  const auto events = feed(30s, {ptr(numbered("new-", 1))});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, BrowseEvent::Kind::ServiceRemoved);
  EXPECT_EQ(events[0].fullname, "lossy._x._tcp.local.");
  EXPECT_EQ(events[1].kind, BrowseEvent::Kind::ServiceFound);
  EXPECT_EQ(events[1].fullname, "new-1._x._tcp.local.");
  // The others keep their places: the next new one waits until new-1 had its time.
  EXPECT_TRUE(feed(31s, {ptr(numbered("new-", 2))}).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MdnsCacheLoss,
    ::testing::Values(
        LossCase{"NeverAnAddress", {srv(kLossy, 4500, kLossyHost), txt(kLossy)}, false, {}},
        LossCase{"AddressExpired",
                 {srv(kLossy, 4500, kLossyHost), txt(kLossy), addr({10, 0, 0, 2}, 8, true, kLossyHost)}, true, {}},
        LossCase{"AddressWithdrawn",
                 {srv(kLossy, 4500, kLossyHost), txt(kLossy), addr({10, 0, 0, 2}, 4500, true, kLossyHost)}, true,
                 {addr({10, 0, 0, 2}, 0, true, kLossyHost)}},
        LossCase{"SrvExpired",
                 {srv(kLossy, 8, kLossyHost), txt(kLossy), addr({10, 0, 0, 2}, 4500, true, kLossyHost)}, true, {}},
        LossCase{"TxtExpired",
                 {srv(kLossy, 4500, kLossyHost), txt(kLossy, 8), addr({10, 0, 0, 2}, 4500, true, kLossyHost)}, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- names as labels ---------------------------------------------------------

TEST_F(MdnsCacheTest, AnInstanceLabelWithADotIsAskedForUnderItsOwnLabels) {
  const Name dotted{{"cap.v2", "_x", "_tcp", "local"}};
  cache.receive(response({ptr(dotted)}), t0);
  const auto s = cache.step(t0);
  ASSERT_EQ(s.questions.size(), 3u);  // the type's PTR, the instance's SRV and TXT
  for (const auto& q : {s.questions[1], s.questions[2]}) EXPECT_EQ(q.name.labels, dotted.labels);
  EXPECT_FALSE(asks(s, Name::from_dotted("cap.v2._x._tcp.local."), RrType::SRV));
  const auto events = feed(2ms, {srv(dotted), txt(dotted), addr({10, 0, 0, 1})});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().service->fullname, "cap.v2._x._tcp.local.");
  // Letter case does not matter, labels do.
  const auto again = feed(3ms, {srv(Name{{"CAP.V2", "_X", "_tcp", "local"}}, 120, kHost, 4001)});
  EXPECT_EQ(again.back().service->port, 4001);
}

}  // namespace
