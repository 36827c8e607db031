// The Wi-Fi request to the cap's Bluetooth LE module: the password goes out
// in the frame and never into the log line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "proto/wendle/wendle_msg_builder.hpp"
#include "wendle.pb.h"

namespace {

using rdz::testing::LogCapture;

// Keeps the message text of captured lines whose target is the message builder's module path, in
// capture order, so each test compares only the encoder's own log lines.
std::vector<std::string> ble_lines() {
  std::vector<std::string> out;
  for (const auto& l : LogCapture::instance().lines())
    if (l.target == "ra_duvuvi_zaz::proto::wendle::msg_builder::wendle_msg_builder") out.push_back(l.message);
  return out;
}

// True when `text` occurs as one contiguous byte run anywhere in `frame`, so a password shows up
// even when it sits inside a protobuf field.
bool holds(const std::vector<std::uint8_t>& frame, const std::string& text) {
  return std::search(frame.begin(), frame.end(), text.begin(), text.end()) != frame.end();
}

// The frame must carry the raw password and no mask, `secret` must be set, and the single log line
// must show the message as JSON with the password replaced by "***".
TEST(CapBleRequest, PasswordIsMaskedInTheLogLineOnly) {
  LogCapture::instance().start();
  wendle_proto::AppBle b;
  b.set_msg_id(5);
  auto* wpa = b.mutable_wifi_config()->mutable_wpa_config();
  wpa->set_security(wendle_proto::SECURITY_WPA2_MIXED_PSK);
  wpa->set_ssid("lab");
  wpa->set_password("hunter2");
  const auto r = rdz::proto::wendle::encode_app_to_ble(b);
  EXPECT_TRUE(holds(r.frame, "hunter2"));
  EXPECT_FALSE(holds(r.frame, "***"));
  EXPECT_TRUE(r.secret) << "its write must not log the frame";
  EXPECT_EQ(ble_lines(), (std::vector<std::string>{
                             R"(encode_app_to_ble: {"msgId":5,"wifiConfig":{"wpaConfig":{"security":)"
                             R"("SECURITY_WPA2_MIXED_PSK","ssid":"lab","password":"***"}}})"}));
}

// With only an ssid set, `secret` stays false and the logged JSON has no password key, so there is
// nothing to mask.
TEST(CapBleRequest, WithoutAPasswordNothingIsMasked) {
  LogCapture::instance().start();
  wendle_proto::AppBle b;
  b.set_msg_id(6);
  b.mutable_wifi_config()->mutable_wpa_config()->set_ssid("ab");
  EXPECT_FALSE(rdz::proto::wendle::encode_app_to_ble(b).secret);
  EXPECT_EQ(ble_lines(), (std::vector<std::string>{
                             R"(encode_app_to_ble: {"msgId":6,"wifiConfig":{"wpaConfig":{"ssid":"ab"}}})"}));
}

}  // namespace
