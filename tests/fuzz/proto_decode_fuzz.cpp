// libFuzzer target: the strict decoder over every envelope of the hand, the
// cap and the kit, then the JSON and text writers and the encoder over
// whatever decoded. A first byte from 0xC0 up selects the frame parser's
// branch.
#include <cstddef>
#include <cstdint>
#include <span>

#include "orvex.pb.h"
#include "pasko.pb.h"
#include "proto/json.hpp"
#include "proto/text.hpp"
#include "proto/wire.hpp"
#include "wendle.pb.h"

// Other branches, defined next to this file.
void fuzz_mdns_message(std::span<const std::uint8_t> data);
void fuzz_message_parser(std::span<const std::uint8_t> data);

namespace {

template <class M>
void run(std::span<const std::uint8_t> data) {
  M m;
  if (rdz::proto::decode_message(data, m)) return;
  (void)rdz::proto::to_json(m);
  (void)rdz::proto::to_text(m, rdz::proto::Layout::MultiLine);
  const auto bytes = rdz::proto::encode_message(m);
  M again;
  if (rdz::proto::decode_message(bytes, again)) __builtin_trap();  // our own output must decode
  if (rdz::proto::encode_message(again) != bytes) __builtin_trap();  // and be a fixed point
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  if (data[0] >= 0xC0) {  // a quarter of the runs
    fuzz_message_parser(payload);
    return 0;
  }
  switch (data[0] % 17) {
    case 0: run<orvex_proto::UAppToMtr>(payload); break;
    case 1: run<orvex_proto::UMtrToApp>(payload); break;
    case 2: run<orvex_proto::UMainToMtr>(payload); break;
    case 3: run<orvex_proto::UMtrToMain>(payload); break;
    case 4: run<orvex_proto::UAppToMainStd>(payload); break;
    case 5: run<orvex_proto::UMainToAppStd>(payload); break;
    case 6: run<wendle_proto::AppBle>(payload); break;
    case 7: run<wendle_proto::BleApp>(payload); break;
    case 8: run<wendle_proto::AppMain>(payload); break;
    case 9: run<wendle_proto::MainApp>(payload); break;
    case 10: run<pasko_proto::AppDongle>(payload); break;
    case 11: run<pasko_proto::DongleApp>(payload); break;
    case 12: run<pasko_proto::AppSensor>(payload); break;
    case 13: run<pasko_proto::SensorApp>(payload); break;
    case 14: run<pasko_proto::AppToControlBox>(payload); break;
    case 15: run<pasko_proto::ControlBoxToApp>(payload); break;
    default: fuzz_mdns_message(payload); break;
  }
  return 0;
}
