// Decode, JSON and frame building of a typical hand reply, each against the
// plain bitwise CRC-16 loop over the same bytes (the physical floor).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "orvex.pb.h"
#include "base/crc.hpp"
#include "proto/json.hpp"
#include "proto/message_builder.hpp"
#include "proto/orvex/orvex_msg_builder.hpp"
#include "proto/text.hpp"
#include "proto/wire.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A motor feedback with five finger-status entries: the hand's busiest reply.
orvex_proto::UMtrToMain typical_reply() {
  // All eighteen finger bytes of finger i are filler values 10+i, 20+i and 30+i, so each of the
  // five entries differs from the others.
  orvex_proto::UMtrToMain m;
  auto* fb = m.mutable_motor_feedback();
  for (int i = 0; i < 5; ++i) {
    auto* s = fb->add_current_finger_status();
    s->set_positions(std::string(6, static_cast<char>(10 + i)));
    s->set_speeds(std::string(6, static_cast<char>(20 + i)));
    s->set_currents(std::string(6, static_cast<char>(30 + i)));
  }
  fb->set_seq_num(123456);
  fb->set_sample_rate(orvex_proto::REPORT_RATE_RATE_10MS);
  return m;
}

const Bytes& reply_bytes() {
  // Encoded once, on the first call, and shared, so every benchmark below measures or is scaled to
  // the same byte count.
  static const Bytes b = rdz::proto::encode_message(typical_reply());
  return b;
}

// Reference: the bitwise CRC-16/MODBUS loop.
std::uint16_t crc16_bitwise(const Bytes& data) {
  // Starts at 0xFFFF and, for each byte, shifts once per bit with the reflected polynomial 0xA001:
  // the same CRC as the table-driven crc16_modbus, one branch per bit.
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

void BM_Crc16BitwiseFloor(benchmark::State& state) {
  const Bytes& b = reply_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(crc16_bitwise(b));
  // Iterations times the reply's size gives the reported bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_Crc16BitwiseFloor);

void BM_DecodeReply(benchmark::State& state) {
  const Bytes& b = reply_bytes();
  orvex_proto::UMtrToMain m;
  // The same message object is decoded into on every pass; handing the result to DoNotOptimize
  // keeps the call from being removed.
  for (auto _ : state) benchmark::DoNotOptimize(rdz::proto::decode_message(b, m));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_DecodeReply);

void BM_LibprotobufParseReply(benchmark::State& state) {  // for scale only: it is not strict
  const Bytes& b = reply_bytes();
  orvex_proto::UMtrToMain m;
  for (auto _ : state) benchmark::DoNotOptimize(m.ParseFromArray(b.data(), static_cast<int>(b.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_LibprotobufParseReply);

void BM_JsonReply(benchmark::State& state) {
  const auto m = typical_reply();
  for (auto _ : state) benchmark::DoNotOptimize(rdz::proto::to_json(m));
  // Counts the reply's wire size, not the JSON length, so the bytes/s of this run and of the
  // decode describe the same input.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply_bytes().size()));
}
BENCHMARK(BM_JsonReply);

void BM_TextReply(benchmark::State& state) {
  const auto m = typical_reply();
  for (auto _ : state) benchmark::DoNotOptimize(rdz::proto::to_text(m));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply_bytes().size()));
}
BENCHMARK(BM_TextReply);

void BM_BuildFrameCrc16(benchmark::State& state) {
  const Bytes& b = reply_bytes();
  const auto& builder = rdz::proto::pasko_msg_builder();
  // The builder is fetched once, outside the loop, so only building the frame is timed.
  for (auto _ : state) benchmark::DoNotOptimize(builder.build_frame(b, 1, 2));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_BuildFrameCrc16);

void BM_EncodeAppToMtrFrame(benchmark::State& state) {
  orvex_proto::UAppToMtr m;
  m.mutable_ota_operation_request()->set_cmd_code(orvex_proto::OTA_CMD_OTACMD_SEND_FW_DATA);
  // The firmware data is as long as the encoded reply, so this frame carries a payload of the same
  // size as the other runs.
  m.mutable_ota_operation_request()->mutable_firmware_data()->set_data(std::string(reply_bytes().size(), 'x'));
  for (auto _ : state) benchmark::DoNotOptimize(rdz::proto::orvex::encode_app_to_mtr(m, 12));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply_bytes().size()));
}
BENCHMARK(BM_EncodeAppToMtrFrame);

}  // namespace

// Prints each kernel's time as a multiple of the CRC-16 floor measured in this run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Collect : benchmark::ConsoleReporter {
    std::vector<std::pair<std::string, double>> times;
    void ReportRuns(const std::vector<Run>& runs) override {
      // Every run is recorded, including aggregate rows when repetitions are asked for, each with
      // its time per iteration.
      for (const auto& r : runs) times.emplace_back(r.benchmark_name(), r.GetAdjustedRealTime());
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Stays 0 when the floor benchmark was filtered out of this run, and then no ratio table is
  // printed.
  double floor = 0;
  for (const auto& [name, t] : reporter.times)
    if (name == "BM_Crc16BitwiseFloor") floor = t;
  if (floor > 0) {
    std::printf("\nratio to the CRC-16 loop over the same %zu bytes:\n", reply_bytes().size());
    // Each time divided by the floor: a 300 ns decode over a 150 ns CRC loop prints 2.00x.
    for (const auto& [name, t] : reporter.times) std::printf("  %-28s %8.2fx\n", name.c_str(), t / floor);
  }
  benchmark::Shutdown();
  return 0;
}
