// The frame parser's throughput (bytes/s) on streams of 13-byte and ~400-byte
// cap frames fed in 40960-, 1024- and 1-byte chunks: the framing alone (CRC
// checked, decode stubbed) and the full path (decode, publish), each printed
// as a ratio to the table CRC-16 and to memcpy over the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/crc.hpp"
#include "proto/message_builder.hpp"
#include "proto/message_parser.hpp"
#include "proto/wire.hpp"
#include "wendle.pb.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kStreamBytes = 1 << 20;

// A main-board report of the cap: 13 bytes empty, or ~400 bytes with three
// raw EEG blocks (the cap's usual streaming frame).
Bytes frame(bool large) {
  wendle_proto::MainApp m;
  if (large) {
    auto* d = m.mutable_eeg()->mutable_data();
    for (auto* s : {d->mutable_sample_1(), d->mutable_sample_2(), d->mutable_sample_3()}) {
      s->set_timestamp(123456);
      s->set_data(std::string(108, '\x5A'));
    }
    m.set_msg_id(77);
  }
  const Bytes payload = rdz::proto::encode_message(m);
  return rdz::proto::wendle_msg_builder().build_frame(payload, 0, 2);  // main board to application
}

const Bytes& stream(bool large) {
  static std::map<bool, Bytes> cache;
  auto& s = cache[large];
  if (s.empty()) {
    const Bytes f = frame(large);
    while (s.size() + f.size() <= kStreamBytes) s.insert(s.end(), f.begin(), f.end());
  }
  return s;
}

// The parser with the decode replaced: every checked frame counts as handled.
class FramingOnly : public rdz::proto::MessageParser {
 public:
  FramingOnly() : MessageParser("bench", rdz::proto::MsgType::Wendle) {}
  std::size_t frames = 0;

 protected:
  bool on_frame(std::span<const std::uint8_t>) override {
    ++frames;
    return true;
  }
};

template <class Parser>
void feed(Parser& p, const Bytes& s, std::size_t chunk) {
  for (std::size_t at = 0; at < s.size(); at += chunk)
    p.receive_data(std::span(s).subspan(at, std::min(chunk, s.size() - at)));
}

void BM_Crc16(benchmark::State& state) {
  const Bytes& s = stream(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(rdz::base::crc16_modbus(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const Bytes& s = stream(state.range(0));
  Bytes out(s.size());
  for (auto _ : state) {
    std::memcpy(out.data(), s.data(), s.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_Framing(benchmark::State& state) {
  const Bytes& s = stream(state.range(0));
  FramingOnly p;
  for (auto _ : state) feed(p, s, static_cast<std::size_t>(state.range(1)));
  if (p.frames == 0) state.SkipWithError("no frame found");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_FullPath(benchmark::State& state) {
  const Bytes& s = stream(state.range(0));
  rdz::proto::MessageParser p("bench", rdz::proto::MsgType::Wendle);
  auto rx = p.subscribe();  // a subscriber that never reads: the ring keeps the newest
  for (auto _ : state) feed(p, s, static_cast<std::size_t>(state.range(1)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

BENCHMARK(BM_Crc16)->Arg(0)->Arg(1);
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);
BENCHMARK(BM_Framing)->ArgsProduct({{0, 1}, {40960, 1024, 1}});
BENCHMARK(BM_FullPath)->ArgsProduct({{0, 1}, {40960, 1024, 1}});

}  // namespace

// Prints each parser run's bytes/s as a ratio to the CRC-16 and to memcpy
// over the same stream, measured in this run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Collect : benchmark::ConsoleReporter {
    std::map<std::string, double> rate;  // bytes per second
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& r : runs)
        if (!r.error_occurred) rate[r.benchmark_name()] = r.counters.at("bytes_per_second");
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto get = [&](const std::string& n) {
    auto it = reporter.rate.find(n);
    return it == reporter.rate.end() ? 0.0 : it->second;
  };
  std::printf("\nparser throughput as a ratio to CRC-16 alone and to memcpy over the same stream\n");
  std::printf("  %-6s %-7s %12s %12s %12s %12s\n", "frame", "chunk", "framing/crc", "full/crc", "framing/mem", "full/mem");
  for (int large : {0, 1}) {
    const double crc = get("BM_Crc16/" + std::to_string(large));
    const double mem = get("BM_Memcpy/" + std::to_string(large));
    for (int chunk : {40960, 1024, 1}) {
      const std::string args = std::to_string(large) + "/" + std::to_string(chunk);
      const double fr = get("BM_Framing/" + args), full = get("BM_FullPath/" + args);
      if (crc <= 0 || mem <= 0 || fr <= 0) continue;
      std::printf("  %-6s %-7d %12.2f %12.2f %12.4f %12.4f\n", large ? "~400B" : "13B", chunk, fr / crc,
                  full / crc, fr / mem, full / mem);
    }
  }
  for (int chunk : {40960, 1024, 1}) {
    const double small = get("BM_Framing/0/" + std::to_string(chunk));
    const double large = get("BM_Framing/1/" + std::to_string(chunk));
    if (small > 0) std::printf("  framing, ~400B over 13B frames, %5d-byte chunks: %.2fx (bytes/s)\n", chunk, large / small);
  }
  benchmark::Shutdown();
  return 0;
}
