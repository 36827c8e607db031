#include "data_handler/filters.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"
#include "data_handler/stability.hpp"

namespace rdz::data_handler {

namespace {

// Pole term of the second-order Butterworth prototype, sin(pi/4), and pi,
// fixed as literals so every build designs the same coefficients.
constexpr double kR0 = 0.7071067811865476;
constexpr double kPi = 3.141592653589793;

struct SectionDesign {
  double k2, q, den;
};

SectionDesign section(double fs, double f) {
  const double k = std::tan((f * kPi) / fs);
  const double k2 = k * k;
  const double q = (k + k) * kR0;
  return {k2, q, (k2 + q) + 1.0};
}

struct BandDesign {
  double b2, c, b, den;
};

void check_positive(const char* name, double f) {
  if (!std::isfinite(f) || f <= 0.0)
    throw InvalidValue(fmt::format("{} must be a finite number above 0, got {}", name, f));
}

// Half of a number written as "<digits>[.<digits>]e<exponent>", digit by
// digit so nothing rounds: "5e-324" -> "2.5e-324", "1.5e-323" -> "7.5e-324".
std::string halve_decimal(std::string_view text) {
  const auto e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e))
    if (c != '.') digits += c;
  int exponent = std::stoi(std::string(text.substr(e + 1)));
  std::string half;
  int carry = 0;
  for (const char c : digits) {
    const int v = carry * 10 + (c - '0');
    half += static_cast<char>('0' + v / 2);
    carry = v % 2;
  }
  if (carry != 0) half += '5';
  if (half.front() == '0') {
    half.erase(0, 1);
    --exponent;
  }
  if (half.size() > 1) half.insert(1, 1, '.');
  return fmt::format("{}e{}", half, exponent);
}

// fs / 2 as text. Halving rounds only below the smallest normal double
// (5e-324 / 2 gives 0), where fmt writes the rate with an exponent: the rate
// as written is halved instead.
std::string half_rate_text(double fs) {
  const double half = fs / 2.0;
  if (half + half == fs) return fmt::format("{}", half);
  return halve_decimal(fmt::format("{}", fs));
}

// For a corner already known to be positive. f + f is exact, or infinite
// where f is above any fs / 2; fs / 2 itself can round for a subnormal fs.
void check_below_half_rate(const char* name, double f, double fs) {
  if (!(f + f < fs))
    throw InvalidValue(fmt::format("{} must be below fs / 2 = {} Hz, got {}", name, half_rate_text(fs), f));
}

bool all_finite(std::initializer_list<double> coefficients) {
  return std::all_of(coefficients.begin(), coefficients.end(), [](double c) { return std::isfinite(c); });
}

// Checked once a design is computed, on the coefficients the recurrence will
// use. f * pi overflows for corners above about DBL_MAX / pi, at rates near
// the largest double, though every input is within its bounds. And where a
// corner lies a tiny fraction of fs from 0 or from fs / 2, or a band is that
// narrow, the coefficients round so that a pole lands on or outside the unit
// circle: the output would grow without bound. `params` names the design.
template <class Params>
void check_design(std::initializer_list<double> coefficients, std::initializer_list<double> feedback,
                  Params&& params) {
  if (!all_finite(coefficients))
    throw InvalidValue(fmt::format("cannot design a filter for {}: its coefficients are not finite", params()));
  if (!poles_inside_unit_circle(std::span(feedback.begin(), feedback.size()))) {
    const std::string design = params();
    throw InvalidValue(fmt::format("cannot design a filter for {}: its output would grow without bound", design));
  }
}

void check_section(double fs, const char* name, double f) {
  check_sampling_rate(fs);
  check_positive(name, f);
  check_below_half_rate(name, f, fs);
}

BandDesign band(double fs, double fl, double fu) {
  check_sampling_rate(fs);
  check_positive("fl", fl);
  check_positive("fu", fu);
  if (fl >= fu) throw Panic(kCornerOrderMessage);
  check_below_half_rate("fl", fl, fs);
  check_below_half_rate("fu", fu, fs);
  const double sigma = ((fl + fu) * kPi) / fs;
  const double delta = ((fu - fl) * kPi) / fs;
  const double c = std::cos(sigma) / std::cos(delta);
  const double b = std::tan(delta);
  const double b2 = b * b;
  return {b2, c, b, (b2 + (b + b) * kR0) + 1.0};
}

std::string band_params(double fs, double fl, double fu) {
  return fmt::format("fs = {}, fl = {}, fu = {}", fs, fl, fu);
}

template <class F>
void band_feedback(F& f, const BandDesign& d) {
  const double c4 = 4.0 * d.c;
  f.d1 = (c4 * (1.0 + d.b * kR0)) / d.den;
  f.d2 = (2.0 * ((d.b2 - (2.0 * d.c) * d.c) - 1.0)) / d.den;
  f.d3 = (c4 * (1.0 - d.b * kR0)) / d.den;
  f.d4 = -((d.b2 - (d.b + d.b) * kR0) + 1.0) / d.den;
}

}  // namespace

void check_sampling_rate(double fs) { check_positive("fs", fs); }

LowPassFilter LowPassFilter::design(double fs, double fl) {
  check_section(fs, "fl", fl);
  const SectionDesign d = section(fs, fl);
  LowPassFilter f;
  f.a = d.k2 / d.den;
  f.d1 = (2.0 * (1.0 - d.k2)) / d.den;
  f.d2 = -((d.k2 - d.q) + 1.0) / d.den;
  check_design({f.a, f.d1, f.d2}, {f.d1, f.d2}, [&] { return fmt::format("fs = {}, fl = {}", fs, fl); });
  return f;
}

HighPassFilter HighPassFilter::design(double fs, double fu) {
  check_section(fs, "fu", fu);
  const SectionDesign d = section(fs, fu);
  HighPassFilter f;
  f.a = 1.0 / d.den;
  f.d1 = (2.0 * (1.0 - d.k2)) / d.den;
  f.d2 = -((d.k2 - d.q) + 1.0) / d.den;
  check_design({f.a, f.d1, f.d2}, {f.d1, f.d2}, [&] { return fmt::format("fs = {}, fu = {}", fs, fu); });
  return f;
}

BandPassFilter BandPassFilter::design(double fs, double fl, double fu) {
  const BandDesign d = band(fs, fl, fu);
  BandPassFilter f;
  f.a = d.b2 / d.den;
  band_feedback(f, d);
  check_design({f.a, f.d1, f.d2, f.d3, f.d4}, {f.d1, f.d2, f.d3, f.d4}, [&] { return band_params(fs, fl, fu); });
  return f;
}

BandStopFilter BandStopFilter::design(double fs, double fl, double fu) {
  const BandDesign d = band(fs, fl, fu);
  BandStopFilter f;
  f.a = 1.0 / d.den;
  band_feedback(f, d);
  f.r = 4.0 * d.c;
  f.s = (4.0 * d.c) * d.c + 2.0;
  check_design({f.a, f.d1, f.d2, f.d3, f.d4, f.r, f.s}, {f.d1, f.d2, f.d3, f.d4},
               [&] { return band_params(fs, fl, fu); });
  return f;
}

// The loops keep the delay line in locals and store it back once: the compiler
// cannot prove the output never aliases the record otherwise.
void LowPassFilter::filter_in_place(std::span<double> samples) noexcept {
  double* y = samples.data();
  run(samples, [&y](double v) { *y++ = v; });
}

void HighPassFilter::filter_in_place(std::span<double> samples) noexcept {
  double* y = samples.data();
  run(samples, [&y](double v) { *y++ = v; });
}

void BandPassFilter::filter_in_place(std::span<double> samples) noexcept {
  double* y = samples.data();
  run(samples, [&y](double v) { *y++ = v; });
}

void BandStopFilter::filter_in_place(std::span<double> samples) noexcept {
  double* y = samples.data();
  run(samples, [&y](double v) { *y++ = v; });
}

void apply_bandstop_pair_in_place(BandStopFilter& first, BandStopFilter& second,
                                  std::span<double> samples) noexcept {
  double* y = samples.data();
  run_bandstop_pair(first, second, samples, [&y](double v) { *y++ = v; });
}

}  // namespace rdz::data_handler
