// libFuzzer target: the strict decoder over every hand envelope, then the
// JSON and text writers and the encoder over whatever decoded.
#include <cstddef>
#include <cstdint>
#include <span>

#include "orvex.pb.h"
#include "proto/json.hpp"
#include "proto/text.hpp"
#include "proto/wire.hpp"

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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: run<orvex_proto::UAppToMtr>(payload); break;
    case 1: run<orvex_proto::UMtrToApp>(payload); break;
    case 2: run<orvex_proto::UMainToMtr>(payload); break;
    case 3: run<orvex_proto::UMtrToMain>(payload); break;
    case 4: run<orvex_proto::UAppToMainStd>(payload); break;
    default: run<orvex_proto::UMainToAppStd>(payload); break;
  }
  return 0;
}
