/*
 * Prints floats from the shortest digits that std::to_chars gives in scientific form: shortest()
 * splits them into a digit string and a decimal exponent, and decimal() or exponent() lays them
 * out. The JSON and text entry points differ in how they show NaN and infinities and in the range
 * where they use plain decimals.
 */
#include "proto/float_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace rdz::proto {
namespace {

// value = 0.d1...dn x 10^k
struct Digits {
  char buf[32];
  int n = 0;
  // For example, 12.5 gives digits 125, n = 3 and k = 2.
  int k = 0;
};

template <class T>
Digits shortest(T v) {
  char tmp[64];
  // The sign is dropped here; the callers write it themselves.
  auto res = std::to_chars(tmp, tmp + sizeof tmp, std::fabs(v), std::chars_format::scientific);
  std::string_view s(tmp, static_cast<std::size_t>(res.ptr - tmp));
  Digits d;
  const auto e = s.find('e');
  for (std::size_t i = 0; i < e; ++i)
    if (s[i] != '.') d.buf[d.n++] = s[i];
  int exp = 0;
  // std::from_chars rejects a leading '+', so the code skips it: "1.25e+01" gives exp 1 and k 2.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  d.k = exp + 1;
  return d;
}

void put_digits(std::string& out, const Digits& d, int from, int to) { out.append(d.buf + from, d.buf + to); }

// Plain decimal with at least one digit after the point.
void decimal(std::string& out, const Digits& d) {
  // 1000 (digits 1, k 4) gives "1000.0"; 12.5 gives "12.5"; 0.0001 (k -3) gives "0." + "000" +
  // "1".
  if (d.k >= d.n) {
    put_digits(out, d, 0, d.n);
    out.append(static_cast<std::size_t>(d.k - d.n), '0');
    out += ".0";
  } else if (d.k > 0) {
    put_digits(out, d, 0, d.k);
    out += '.';
    put_digits(out, d, d.k, d.n);
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.k), '0');
    put_digits(out, d, 0, d.n);
  }
}

void exponent(std::string& out, const Digits& d) {
  out += d.buf[0];
  if (d.n > 1) {
    out += '.';
    put_digits(out, d, 1, d.n);
  }
  out += 'e';
  // The printed exponent is k - 1: digits 15 with k -6 give "1.5e-7".
  out += std::to_string(d.k - 1);
}

template <class T>
void json_float(std::string& out, T v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The sign goes first, so -0.0 prints as "-0.0".
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += "0.0";
    return;
  }
  const Digits d = shortest(v);
  // The decimal layout holds for -6 < k <= 13, so 1e-6 prints as 0.000001 and 1e13 as 1e13.
  if ((d.k >= d.n && d.k <= 13) || (d.k > 0 && d.k <= 13) || (d.k > -6 && d.k <= 0)) decimal(out, d);
  else exponent(out, d);
}

template <class T>
void text_float(std::string& out, T v) {
  // This check comes before signbit, so NaN never gets a minus sign.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::signbit(v)) out += '-';
  if (std::isinf(v)) {
    out += "inf";
    return;
  }
  if (v == 0) {
    out += "0.0";
    return;
  }
  const Digits d = shortest(v);
  const T a = std::fabs(v);
  if (a >= T(1e-4) && a < T(1e16)) decimal(out, d);
  else exponent(out, d);
}

}  // namespace

void append_json_float(std::string& out, float v) { json_float(out, v); }
void append_json_float(std::string& out, double v) { json_float(out, v); }
void append_text_float(std::string& out, float v) { text_float(out, v); }
void append_text_float(std::string& out, double v) { text_float(out, v); }

}  // namespace rdz::proto
