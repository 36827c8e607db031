/*
 * Checks that the process-wide firmware type set through Config decides the Modbus predicates and
 * which assertions panic. Each table row sets a type, compares the three predicates and reads each
 * assertion's panic message.
 */
#include <gtest/gtest.h>

#include "orvex/config.hpp"
#include "base/error.hpp"

using rdz::orvex::Config;
using rdz::orvex::OrvexFirmwareType;

namespace {
// Returns the message of an rdz::Panic the call throws, or "" if it returns normally, so an empty
// table entry means no panic.
std::string panic_text(void (*assertion)()) {
  try {
    assertion();
  } catch (const rdz::Panic& p) {
    return p.message();
  }
  return "";
}
}  // namespace

TEST(HandConfig, PredicatesAndAssertionsFollowTheFirmwareType) {
  // The process starts with V1Touch.
  EXPECT_EQ(Config::fw_type_now(), OrvexFirmwareType::V1Touch);
  struct Case {
    OrvexFirmwareType type;
    bool v1, v2, touch;
    const char* modbus_panic;
  };
  const Case cases[] = {
      {OrvexFirmwareType::V1Touch, true, false, true, ""},
      {OrvexFirmwareType::V1Standard, true, false, false, ""},
      {OrvexFirmwareType::V2Standard, false, true, false, ""},
      {OrvexFirmwareType::RS485Protobuf, false, false, false, "assertion failed: Self::is_modbus()"},
  };
  for (const auto& c : cases) {
    Config::set_fw_type(c.type);
    SCOPED_TRACE(std::string(rdz::orvex::to_string(c.type)));
    EXPECT_EQ(rdz::orvex::is_modbus_v1(), c.v1);
    EXPECT_EQ(rdz::orvex::is_modbus_v2(), c.v2);
    EXPECT_EQ(rdz::orvex::has_touch_sensor(), c.touch);
    EXPECT_EQ(panic_text(&Config::assert_is_modbus), c.modbus_panic);
    EXPECT_EQ(panic_text(&Config::assert_is_modbus_v1),
              c.v1 ? "" : "assertion failed: Self::is_modbus_v1()");
    EXPECT_EQ(panic_text(&Config::assert_is_modbus_v2),
              c.v2 ? "" : "assertion failed: Self::is_modbus_v2()");
  }
  // The firmware type is process state, and later tests expect the V1Touch the process starts
  // with.
  Config::set_fw_type(OrvexFirmwareType::V1Touch);
}
