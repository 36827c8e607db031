#!/usr/bin/env bash
# Builds the decoder fuzz target with clang (libFuzzer + AddressSanitizer) and
# runs it for a bounded time. Usage: tests/fuzz/run.sh [seconds]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
SECONDS_TO_RUN="${1:-${FUZZ_SECONDS:-60}}"
OUT="$ROOT/build/fuzz"
mkdir -p "$OUT/gen" "$OUT/corpus"

protoc -I"$ROOT/proto" --cpp_out="$OUT/gen" "$ROOT"/proto/*.proto

SRCS=("$ROOT"/src/proto/*.cpp "$ROOT"/src/runtime/error.cpp "$ROOT"/src/utils/log.cpp "$OUT"/gen/*.pb.cc)
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DFMT_HEADER_ONLY=1 -I"$ROOT/src" -I"$OUT/gen" \
  "$ROOT/tests/fuzz/proto_decode_fuzz.cpp" "${SRCS[@]}" \
  $(pkg-config --cflags --libs protobuf) -pthread -o "$OUT/proto_decode_fuzz"

# A few valid seeds: an OTA reply, a request, a training parameter write.
printf '\x01\x0a\x04\x08\x01\x10\x01' >"$OUT/corpus/ota_reply"
printf '\x00\x0a\x02\x08\x01' >"$OUT/corpus/enter_ota"
printf '\x04\x22\x06\x1a\x04\x12\x02\x08\x01' >"$OUT/corpus/training"

"$OUT/proto_decode_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -print_final_stats=1 "$OUT/corpus"
