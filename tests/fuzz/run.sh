#!/usr/bin/env bash
# Runs the fuzz binary, built by `make fuzz` in the fuzz tree that
# RDZ_FUZZ_BUILD names (one per interpreter, see the Makefile), for a bounded
# time over a few valid seeds. Usage: tests/fuzz/run.sh [seconds]
set -euo pipefail
SECONDS_TO_RUN="${1:-${FUZZ_SECONDS:-60}}"
OUT="${RDZ_FUZZ_BUILD:?set RDZ_FUZZ_BUILD to the fuzz build tree, as make fuzz does}"
BIN="$OUT/tests/fuzz/rdz_fuzz"
[ -x "$BIN" ] || { echo "fuzz: $BIN is not built (run make fuzz)" >&2; exit 1; }
mkdir -p "$OUT/corpus"

# A few valid seeds: an OTA reply, a request, a training parameter write.
printf '\x01\x0a\x04\x08\x01\x10\x01' >"$OUT/corpus/ota_reply"
printf '\x00\x0a\x02\x08\x01' >"$OUT/corpus/enter_ota"
printf '\x04\x22\x06\x1a\x04\x12\x02\x08\x01' >"$OUT/corpus/training"
# The cap: a Wi-Fi status request, an EEG data report, a settings request.
printf '\x06\x08\x01\x42\x02\x08\x01' >"$OUT/corpus/cap_wifi_req"
printf '\x09\x08\x09\x1a\x0c\x12\x0a\x0a\x02\x08\x64\x12\x02\x08\x65\x30\x01' >"$OUT/corpus/cap_eeg"
printf '\x08\x08\x05\x1a\x08\x12\x06\x08\x01\x10\x03\x18\x01' >"$OUT/corpus/cap_config"
# The kit: an AFE request, a port status, an AFE and PPG report.
printf '\x0c\x08\x07\xa2\x01\x05\x08\x04\x10\xff\x01' >"$OUT/corpus/kit_afe_req"
printf '\x0f\x08\x07\x22\x07\x08\x05\x12\x03\x01\x00\x02' >"$OUT/corpus/kit_port_stat"
printf '\x0d\xa2\x01\x08\x08\x01\x22\x02\x01\x02\x22\x00\xf2\x01\x06\x22\x04\x12\x02\x10\x3c' >"$OUT/corpus/kit_report"
# The mDNS message reader (selector 16): a compressed PTR answer.
printf '\x10\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00\x04_cap\x04_tcp\x05local\x00\x00\x0c\x00\x01\x00\x00\x00\x78\x00\x06\x03cap\xc0\x0c' >"$OUT/corpus/mdns_answer"

# The parser (first byte 0xC0 and up): the kit, the hand and the cap, with
# frames, garbage, cut prefixes and chunk sizes from the rest of the input.
printf '\xc2\x02\x02\x01\x02\x08\x01\x00\x05\x04\x03\x02\x01\x0a\x02' >"$OUT/corpus/parser_kit"
printf '\xc0\x00\x02\x03\x02\x04\x0a\x02\x08\x01\x09\x41\x42\xff' >"$OUT/corpus/parser_hand"
printf '\xc1\x82\x01\x02\x00\x01\x00\x04\x02\x01\x02\x01\x08\xfe' >"$OUT/corpus/parser_cap"

"$BIN" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -print_final_stats=1 "$OUT/corpus"
