// Secret fields (the Wi-Fi password): "***" in every form written for a log
// record, the value itself in the JSON the program receives.
#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>

#include <memory>
#include <string>

#include "proto/json.hpp"
#include "proto/secret.hpp"
#include "proto/text.hpp"
#include "proto/wendle/wendle_message.hpp"
#include "wendle.pb.h"

namespace {

using namespace rdz::proto;
using namespace rdz::proto::wendle;
using namespace wendle_proto;
namespace pb = google::protobuf;

// Builds a BLE report holding a WPA config with the given password. The msg_id, security and ssid
// are fixed so that the tests can write out the expected JSON prefix. It returns a unique_ptr
// because make_wendle_parsed takes ownership of the message.
std::unique_ptr<BleApp> wifi_report(const std::string& password) {
  auto m = std::make_unique<BleApp>();
  m->set_msg_id(4);
  auto* wpa = m->mutable_wifi_config()->mutable_wpa_config();
  wpa->set_security(SECURITY_WPA2_MIXED_PSK);
  wpa->set_ssid("lab");
  wpa->set_password(password);
  return m;
}

// True when part occurs anywhere in text.
bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ProtoSecret, AReportedPasswordIsMaskedForTheLogAndShownToTheProgram) {
  const ParsedMessage m = make_wendle_parsed(WendleVariant::Ble2App, wifi_report("s3cr3t-pw"));
  const std::string wpa = R"({"security":"SECURITY_WPA2_MIXED_PSK","ssid":"lab","password":)";
  // By default to_json writes "***" in place of the password; only Secrets::Shown writes the
  // stored value.
  EXPECT_EQ(m.to_json().json, R"({"Wendle":{"Ble2App":{"msgId":4,"wifiConfig":{"wpaConfig":)" + wpa +
                                  R"("***"}}}}})");
  EXPECT_EQ(m.to_json(Secrets::Shown).json,
            R"({"Wendle":{"Ble2App":{"msgId":4,"wifiConfig":{"wpaConfig":)" + wpa + R"("s3cr3t-pw"}}}}})");
  std::string shown;
  // A falsy return from append_json means no error, and the appended JSON carries the real
  // password.
  ASSERT_FALSE(m.message().append_json(shown, Secrets::Shown));
  EXPECT_TRUE(holds(shown, R"("password":"s3cr3t-pw")"));
  // Both text layouts mask the value, and no piece of the password appears anywhere in the text.
  for (const Layout layout : {Layout::OneLine, Layout::MultiLine}) {
    const std::string text = m.text(layout);
    EXPECT_TRUE(holds(text, R"(password: "***")")) << text;
    EXPECT_FALSE(holds(text, "s3cr3t")) << text;
  }
}

TEST(ProtoSecret, AnEmptyPasswordStaysEmptyInEveryForm) {
  const ParsedMessage m = make_wendle_parsed(WendleVariant::Ble2App, wifi_report(""));
  // The empty password is the field's default, so the JSON leaves it out and masked and shown
  // output match. The text form still prints it, as "" rather than "***".
  EXPECT_EQ(m.to_json().json, m.to_json(Secrets::Shown).json);
  EXPECT_FALSE(holds(m.to_json().json, "password"));
  EXPECT_TRUE(holds(m.text(), R"(password: "")"));
}

TEST(ProtoSecret, HoldsSecretLooksIntoNestedMessages) {
  AppBle with_password;
  with_password.mutable_wifi_config()->mutable_wpa_config()->set_password("x");
  AppBle without_password;
  without_password.mutable_wifi_config()->mutable_wpa_config()->set_ssid("lab");
  AppBle device_info;
  device_info.mutable_device_info()->set_sn("SN-1");
  AppMain main;
  main.mutable_eeg()->mutable_enable()->set_value(true);
  const auto report = wifi_report("x");
  const auto empty_report = wifi_report("");
  // Each case names the message for the failure output and gives the result holds_secret should
  // return.
  const struct {
    const char* what;
    const pb::Message& message;
    bool secret;
  } cases[] = {
      {"request with a password", with_password, true},
      {"request without one", without_password, false},
      {"device information", device_info, false},
      {"main-board request", main, false},
      {"report with a password", *report, true},
      {"report with an empty password", *empty_report, false},
  };
  // The table expects true only where a secret field holds a non-empty value, reached through
  // nested wifi_config and wpa_config; an empty password counts as no secret.
  for (const auto& c : cases) EXPECT_EQ(holds_secret(c.message), c.secret) << c.what;
}

// The writers mask string values: a secret option on another type would be
// shown, so the schemas may set it on strings only.
TEST(ProtoSecret, OnlyStringFieldsAreMarkedSecret) {
  int marked = 0;
  for (const char* file : {"wendle.proto", "pasko.proto", "orvex.proto"}) {
    const pb::FileDescriptor* f = pb::DescriptorPool::generated_pool()->FindFileByName(file);
    // ASSERT ends the test if a schema file is missing from the generated pool, since f would be
    // null below.
    ASSERT_NE(f, nullptr) << file;
    for (int i = 0; i < f->message_type_count(); ++i) {
      const pb::Descriptor* d = f->message_type(i);
      for (int k = 0; k < d->field_count(); ++k) {
        if (!is_secret(*d->field(k))) continue;
        ++marked;
        EXPECT_EQ(d->field(k)->type(), pb::FieldDescriptor::TYPE_STRING) << d->field(k)->full_name();
      }
    }
  }
  EXPECT_TRUE(is_secret(*WpaConfig::descriptor()->FindFieldByName("password")));
  // Exactly one field across the three schemas is marked, the WPA password checked above, so
  // marking any other field changes this count.
  EXPECT_EQ(marked, 1);
}

}  // namespace
