#pragma once
// Shortest round-trip digits of 32- and 64-bit floats, laid out the two ways
// the system prints numbers: the JSON layout and the text (log) layout.
#include <string>

namespace rdz::proto {

// JSON number: 1.0, 12.5, 0.0001, 1e20, 1.5e-7; NaN and infinities as null.
void append_json_float(std::string& out, float v);
void append_json_float(std::string& out, double v);

// Text form: 0.0, 1.0, 9999999.0, 0.0001 for 1e-4 <= |v| < 1e16; else 1e-5,
// 2.5e-7, 1e16; NaN, inf, -inf.
void append_text_float(std::string& out, float v);
void append_text_float(std::string& out, double v);

}  // namespace rdz::proto
