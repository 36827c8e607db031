// The BLE layer's pure parts (ids, UUID texts, manufacturer data, UTF-8
// repair), the bound of a wait on the bus cache, without a bus, and a handler
// slot across fork.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "ble/bus.hpp"
#include "ble/core.hpp"
#include "ble/gatt.hpp"
#include "ble/ids.hpp"
#include "ble/text.hpp"
#include "ble/uuid.hpp"
#include "base/error.hpp"

namespace rdz::ble {
namespace {

struct IdCase {
  const char* text;
  bool ok;
};

class ParseBdAddr : public ::testing::TestWithParam<IdCase> {};

TEST_P(ParseBdAddr, AcceptsTheDocumentedFormsOnly) {
  const IdCase c = GetParam();
  if (c.ok) {
    EXPECT_EQ(format_peripheral_id(parse_bd_addr(c.text)), "A4:C1:38:0B:7E:22");
  } else {
    try {
      parse_bd_addr(c.text);
      FAIL() << "accepted " << c.text;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.text + "\""), std::string::npos) << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ParseBdAddr,
                         ::testing::Values(IdCase{"A4:C1:38:0B:7E:22", true}, IdCase{"a4:c1:38:0b:7e:22", true},
                                           IdCase{"a4:c1:38:b:7e:22", true}, IdCase{"+a4:c1:38:0b:7e:22", true},
                                           IdCase{"A4:C1:38:000B:7E:22", true}, IdCase{"A4:C1:38:0B:7E", false},
                                           IdCase{"A4-C1-38-0B-7E-22", false}, IdCase{"A4:C1:38:0B:7E:22:", false},
                                           IdCase{"A4:C1:38:100:7E:22", false}, IdCase{"A4:C1:38:0x0B:7E:22", false},
                                           IdCase{"A4:C1:38:+:7E:22", false}, IdCase{"A4:C1:38:-1:7E:22", false},
                                           IdCase{"", false}, IdCase{"A4:C1:38:0B:7E:22:00", false}));

TEST(Uuid, TextFormsGiveTheLowerCaseHyphenatedForm) {
  const std::string want = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9";
  for (const char* t : {"0D740001-D26F-4DBB-95E8-A4F5C55C57A9", "{0d740001-d26f-4dbb-95e8-a4f5c55c57a9}",
                        "urn:uuid:0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "0d740001d26f4dbb95e8a4f5c55c57a9"})
    EXPECT_EQ(parse_uuid(t), want) << t;
  for (const char* t : {"abc", "0d740001-d26f-4dbb-95e8-a4f5c55c57ag", "0d740001_d26f-4dbb-95e8-a4f5c55c57a9", ""})
    EXPECT_THROW(parse_uuid(t), Error) << t;
  EXPECT_EQ(bluetooth_uuid(0x2A19), "00002a19-0000-1000-8000-00805f9b34fb");
}

TEST(ManufacturerData, FamilyDecidesTheBytes) {
  using M = std::map<std::uint16_t, std::vector<std::uint8_t>>;
  const std::vector<std::string> tlvn{std::string(TALVENN_SERVICE_UUID)}, pirelo{std::string(PIRELO_SERVICE_UUID)};
  auto d = decode_manufacturer_data(tlvn, M{{0x4556, {0x50, 0x01}}, {0x5645, {0x10, 0x00}}});
  EXPECT_TRUE(d.is_in_pairing_mode);
  EXPECT_EQ(d.battery_level, 80);
  d = decode_manufacturer_data(pirelo, M{{0x5645, {0, 0, 0, 0, 0, 0, 0x3C, 0x02}}});
  EXPECT_FALSE(d.is_in_pairing_mode);
  EXPECT_EQ(d.battery_level, 60);
  d = decode_manufacturer_data(pirelo, M{{0x4556, {0, 0, 0, 0, 0, 0, 0x3C}}});
  EXPECT_EQ(d.battery_level, 0);
  d = decode_manufacturer_data({}, M{{0x4556, {0x50, 0x01}}});
  EXPECT_FALSE(d.is_in_pairing_mode);
  EXPECT_EQ(d.battery_level, 0);
}

TEST(Utf8Lossy, EachInvalidSequenceBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(utf8_lossy({'a', 0xFF, 'b'}), "a" + r + "b");
  EXPECT_EQ(utf8_lossy({0xE2, 0x82, 'x'}), r + "x");        // truncated three-byte sequence: one
  EXPECT_EQ(utf8_lossy({0xED, 0xA0, 0x80}), r + r + r);     // surrogate: lead byte refused at its second
  EXPECT_EQ(utf8_lossy({0xE2, 0x82, 0xAC, 0}), std::string("\xE2\x82\xAC\0", 4));
}

// A wait on the cache ends at its bound (a shortened one here) when nothing
// changes, and at once when its condition already holds or has failed.
TEST(BusWait, EndsAtItsBound) {
  auto outcome = [](int value, std::chrono::milliseconds bound) {
    std::promise<std::string> done;
    auto f = done.get_future();
    asio::co_spawn(Bus::executor(), [&, value, bound]() -> asio::awaitable<void> {
      const Bus::Wait w{[value] { return value; }, bound, [] { return std::string("failed"); }, "timed out"};
      try {
        co_await Bus::instance().wait_until(w);
        done.set_value("ok");
      } catch (const Error& e) {
        done.set_value(e.message());
      }
    }, asio::detached);
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  };
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(0, std::chrono::milliseconds(50)), "timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  EXPECT_EQ(outcome(1, std::chrono::hours(1)), "ok");
  EXPECT_EQ(outcome(-1, std::chrono::hours(1)), "failed");
}

// Its lane copies the handler out under the slot's lock for every delivery:
// a child forked meanwhile must still be able to set the slot.
TEST(HandlerSlot, ChildrenForkedWhileItsLaneDeliversCanSetIt) {
  EXPECT_EXIT(
      {
        auto* slot = new core::HandlerSlot<int>("test-slot");  // leaked, as the layer's own
        slot->set([](int) {});
        std::atomic<bool> stop{false};
        std::thread poster([&] {
          while (!stop.load()) slot->run("", 1);
        });
        int hung = 0;
        for (int i = 0; i < 200; ++i) {
          const pid_t pid = fork();
          if (pid == 0) {
            alarm(2);  // a lock copied held ends the child with SIGALRM
            slot->set([](int) {});
            std::_Exit(slot->has() ? 0 : 1);
          }
          int status = 0;
          waitpid(pid, &status, 0);
          hung += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        stop.store(true);
        poster.join();
        std::_Exit(hung == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rdz::ble
