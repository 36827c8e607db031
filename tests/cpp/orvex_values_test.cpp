// Hand enums, value records and the shared hand requests.
#include <gtest/gtest.h>

#include <chrono>

#include "modbus/modbus_ctx.hpp"
#include "modbus_test_support.hpp"
#include "orvex/ops/ops.hpp"
#include "orvex/config.hpp"
#include "orvex/enums.hpp"
#include "orvex/values.hpp"
#include "base/error.hpp"

using namespace std::chrono_literals;
using namespace rdz::orvex;
using rdz::modbus::ModbusCtx;
using namespace rdz::testing;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Returns the Panic message, or "no panic" so a call that doesn't panic fails the comparison.
std::string panic_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const rdz::Panic& p) {
    return p.message();
  }
  return "no panic";
}

// Restores the process-wide firmware type after a test changes it.
struct FirmwareScope {
  // The firmware type is process-wide, so the constructor saves it before setting t and the
  // destructor restores it, even when a failed ASSERT returns from the test early.
  explicit FirmwareScope(OrvexFirmwareType t) : saved(Config::fw_type_now()) { Config::set_fw_type(t); }
  ~FirmwareScope() { Config::set_fw_type(saved); }
  OrvexFirmwareType saved;
};

}  // namespace

// Lookups panic on any value that isn't a member, including 8 to 10, which lie below the member 11
// in OrvexError.
TEST(HandEnums, NativeLookupAcceptsOnlyMembers) {
  EXPECT_EQ(from_u8<OrvexError>(11), OrvexError::SystemIsBusy);
  EXPECT_EQ(from_register<SkuType>(260), SkuType::SmallLeft);
  EXPECT_EQ(from_register<Baudrate>(259), Baudrate::Baud460800);
  EXPECT_EQ(panic_text([] { from_u8<SkuType>(0); }), "Invalid value for enum SkuType");
  for (std::uint8_t gap : {8, 9, 10})
    EXPECT_EQ(panic_text([&] { from_u8<OrvexError>(gap); }), "Invalid value for enum OrvexError");
  EXPECT_EQ(panic_text([] { from_u8<ActionSequenceId>(7); }), "Invalid value for enum ActionSequenceId");
  EXPECT_EQ(panic_text([] { from_u8<FingerUnitMode>(2); }), "Invalid value for enum FingerUnitMode");
  EXPECT_EQ(name_of(LedMode::Blink0_5Hz), "Blink0_5Hz");
  EXPECT_EQ(baud_rate(Baudrate::Baud460800), 460800u);
  // 0 to 3 map to Idle, Running, Stall and Turbo, and 4 and 255 also come out as Turbo.
  EXPECT_EQ(motor_states_from_bytes({0, 1, 2, 3, 4, 255}),
            (std::vector<MotorState>{MotorState::Idle, MotorState::Running, MotorState::Stall, MotorState::Turbo,
                                     MotorState::Turbo, MotorState::Turbo}));
}

// Strings print unquoted and unescaped, so S"N appears as it is.
TEST(HandValues, OneLineTextForms) {
  EXPECT_EQ(description(TurboConfig{500, 65535}), "TurboConfig { interval: 500, duration: 65535 }");
  EXPECT_EQ(description(ButtonPressEvent{-5, 2, PressState::Down}),
            "ButtonPressEvent { timestamp: -5, button_id: 2, press_state: Down }");
  EXPECT_EQ(description(LedInfo{LedColor::RGB, LedMode::Keep}), "LedInfo { color: RGB, mode: Keep }");
  EXPECT_EQ(description(DeviceInfo{SkuType::MediumRight, "S\"N", "1.2.3"}),
            "DeviceInfo { sku_type: MediumRight, serial_number: S\"N, firmware_version: 1.2.3 }");
  EXPECT_EQ(description(SerialPortCfg{255, Baudrate::Baud115200}),
            "SerialPortCfg { slave_id: 255, baudrate: Baud115200 }");
}

TEST(HandValues, MultiLineTextForms) {
  // The indent string is the exact separator put before each field; a nested item's text is
  // embedded with no extra indent, and MotorStatusData and TouchRawData end their last field with
  // a comma while the other forms don't.
  const std::string in = "\n          \t ";
  ActionSequenceItem item{3, 700, {1, 2}, {-1}, {}};
  const std::string item_text = "ActionSequenceItem {" + in + "index: 3," + in + "duration: 700," + in +
                                "positions: [1, 2]," + in + "speeds: [-1]," + in + "strengths: []\n      }";
  EXPECT_EQ(description(item), item_text);
  EXPECT_EQ(description(ActionSequence{ActionSequenceId::CustomGesture1, {}}),
            "ActionSequence {" + in + "action_id: CustomGesture1," + in + "data: []\n      }");
  EXPECT_EQ(description(ActionSequence{ActionSequenceId::DefaultGestureOpen, {item, item}}),
            "ActionSequence {" + in + "action_id: DefaultGestureOpen," + in + "data: [" + item_text + ", " +
                item_text + "]\n      }");
  MotorStatusData m{{1, 2, 3}, {-1, 5}, {7}, {MotorState::Idle, MotorState::Turbo}};
  EXPECT_EQ(description(m), "MotorStatusData {" + in + "positions: [1, 2, 3]," + in + "speeds: [-1, 5]," + in +
                                "currents: [7]," + in + "states: [Idle, Turbo],\n      }");
  TouchRawData raw{{1}, {}, {4294967295u}, {2, 3}, {0}};
  EXPECT_EQ(description(raw), "TouchRawData {" + in + "thumb: [1]," + in + "index: []," + in +
                                  "middle: [4294967295]," + in + "ring: [2, 3]," + in + "pinky: [0],\n      }");
  TouchSensorStatus t{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  EXPECT_EQ(description(t), "TouchSensorStatus {" + in + "normal_force1: 1, normal_force2: 2, normal_force3: 3," +
                                in + "tangential_force1: 4, tangential_force2: 5, tangential_force3: 6," + in +
                                "tangential_direction1: 7, tangential_direction2: 8, tangential_direction3: 9," +
                                in + "self_proximity1: 10, self_proximity2: 11, mutual_proximity: 12," + in +
                                "status: 13\n      }");
}

TEST(HandValues, Predicates) {
  // The positions 55, 55, 99, 99, 99, 95 count as closed and lowering any one of them by one does
  // not; an empty list is both closed and opened, and a seventh position of 1 doesn't stop
  // is_opened.
  auto motor = [](std::vector<std::uint8_t> p) { return MotorStatusData{std::move(p), {}, {}, {}}; };
  EXPECT_TRUE(motor({55, 55, 99, 99, 99, 95}).is_closed());
  for (std::size_t i = 0; i < 6; ++i) {
    std::vector<std::uint8_t> p{55, 55, 99, 99, 99, 95};
    --p[i];
    EXPECT_FALSE(motor(p).is_closed()) << i;
  }
  EXPECT_TRUE(motor(std::vector<std::uint8_t>(7, 255)).is_closed());
  EXPECT_TRUE(motor({0, 0, 0}).is_opened());
  EXPECT_TRUE(motor({}).is_opened());
  EXPECT_TRUE(motor({}).is_closed());
  EXPECT_FALSE(motor({0, 0, 0, 0, 0, 0, 1}).is_closed());
  EXPECT_TRUE(motor({0, 0, 0, 0, 0, 0, 1}).is_opened());

  // is_idle needs six zero currents and six Idle states: five states, seven currents or one
  // current of -1 each fail it.
  const std::vector<MotorState> idle(6, MotorState::Idle);
  EXPECT_TRUE((MotorStatusData{{}, {}, std::vector<std::int8_t>(6, 0), idle}.is_idle()));
  EXPECT_FALSE((MotorStatusData{{}, {}, std::vector<std::int8_t>(6, 0), {idle.begin(), idle.end() - 1}}.is_idle()));
  EXPECT_FALSE((MotorStatusData{{}, {}, std::vector<std::int8_t>(7, 0), idle}.is_idle()));
  EXPECT_FALSE((MotorStatusData{{}, {}, {0, 0, 0, 0, 0, -1}, idle}.is_idle()));

  // Status 0 is normal, 1 abnormal, and 2 neither.
  TouchSensorStatus t{};
  EXPECT_TRUE(t.is_normal());
  t.status = 1;
  EXPECT_TRUE(t.is_abnormal());
  t.status = 2;
  EXPECT_FALSE(t.is_normal() || t.is_abnormal());
}

TEST(HandValues, DeviceInfoJson) {
  EXPECT_EQ(serialize_device_info({SkuType::SmallLeft, "a\"b\\c\n\x01", "v\xC3\xA9"}),
            "{\"sku_type\":\"SmallLeft\",\"serial_number\":\"a\\\"b\\\\c\\n\\u0001\",\"firmware_version\":\"v\xC3\xA9\"}");
}

class SharedRequests : public ::testing::Test {
 protected:
  // Refuses only a write-single-register (0x06) to 0x03F1, with exception code 4; every other
  // request gets a normal reply with 0 for each register.
  static PeerAction reply_to(const Bytes& req, int) {
    if (req[1] == 0x06 && req[2] == 0x03 && req[3] == 0xF1)  // SetReboot: the hand refuses
      return {rdz::testing::exception_reply(req, 0x04), 0ms};
    return {rdz::testing::normal_reply(req, [](std::uint16_t) { return 0; }), 0ms};
  }
  // The capture must be installed before any request because the tests read the messages it logs.
  void SetUp() override { ASSERT_TRUE(LogCapture::instance().installed()); }

  ScriptedPeer peer{&SharedRequests::reply_to};
  asio::io_context io;
  // The context opens at slave 1, but each call passes its own slave id, which becomes the
  // request's first byte, as the 02 and 03 below show.
  ModbusCtx ctx = ModbusCtx::open_rtu(io.get_executor(), peer.path(), 115200, 1);
};

TEST_F(SharedRequests, ActionCommandWord) {
  LogCapture::instance().start();
  run_on(io, rdz::orvex::ops::set_action_cmd(ctx, 2, ActionSequenceId::CustomGesture1, ActionCmd::Save));
  LogCapture::instance().stop();
  ASSERT_EQ(peer.requests().size(), 1u);
  // Function 06 writes 0x050A to register 0x044A: the word's high byte comes from the sequence id
  // and its low byte from the command, as the other two words also show.
  EXPECT_EQ(peer.requests()[0], rdz::testing::with_crc({0x02, 0x06, 0x04, 0x4A, 0x05, 0x0A}));
  EXPECT_EQ(ops::action_cmd_word(ActionSequenceId::CustomGesture2, ActionCmd::Run), 0x060B);
  EXPECT_EQ(ops::action_cmd_word(ActionSequenceId::DefaultGestureOpen, ActionCmd::SetStart), 0x0101);
  const auto debug = LogCapture::instance().messages(rdz::log::Level::Debug);
  // The debug line names the slave, then the command before the sequence.
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Slave[2], set_action_cmd: Save, CustomGesture1"), debug.end());
}

TEST_F(SharedRequests, TimedFingerMoveOnV2Only) {
  {
    // On V1Touch the call panics before anything is sent.
    FirmwareScope v1(OrvexFirmwareType::V1Touch);
    EXPECT_EQ(panic_text([&] {
                run_on(io, ops::set_finger_position_with_millis(ctx, 1, FingerId::Thumb, 500, 1000));
              }),
              "assertion failed: Self::is_modbus_v2()");
    EXPECT_TRUE(peer.requests().empty());
  }
  FirmwareScope v2(OrvexFirmwareType::V2Standard);
  run_on(io, ops::set_finger_position_with_millis(ctx, 1, FingerId::Thumb, 500, 1000));
  run_on(io, ops::set_finger_position_with_millis(ctx, 1, FingerId::Pinky, 1, 2));
  ASSERT_EQ(peer.requests().size(), 2u);
  // Function 0x10 writes three registers from 0x041C: 0 for the thumb, then 500 and 1000; the
  // pinky request puts 5 in the first register.
  EXPECT_EQ(peer.requests()[0],
            rdz::testing::with_crc({0x01, 0x10, 0x04, 0x1C, 0x00, 0x03, 0x06, 0x00, 0x00, 0x01, 0xF4, 0x03, 0xE8}));
  EXPECT_EQ(peer.requests()[1][7], 0x00);
  EXPECT_EQ(peer.requests()[1][8], 0x05);
}

TEST_F(SharedRequests, RebootIsSentOnceAndARefusalFailsIt) {
  // Function 06 writes 1 to 0x03F1; the peer's exception reply becomes an rdz::Error, and the
  // request goes out once, not again.
  EXPECT_THROW(run_on(io, ops::reboot(ctx, 3)), rdz::Error);  // the peer refuses it
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0], rdz::testing::with_crc({0x03, 0x06, 0x03, 0xF1, 0x00, 0x01}));
  // Under RS485Protobuf reboot panics before sending, so the count stays at one.
  FirmwareScope protobuf(OrvexFirmwareType::RS485Protobuf);
  EXPECT_EQ(panic_text([&] { run_on(io, ops::reboot(ctx, 3)); }), "assertion failed: Self::is_modbus()");
  EXPECT_EQ(peer.requests().size(), 1u);
}
