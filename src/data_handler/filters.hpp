#pragma once
// Butterworth sections designed by the bilinear transform from one
// second-order prototype. The arithmetic below is written in a fixed order
// (no fused multiply-add, sums left to right) so results are reproducible to
// the bit and chunked filtering equals filtering in one piece.
#include <span>

namespace rdz::data_handler {

// Corner frequencies of a band section given as (lower, upper) the wrong way round.
inline constexpr const char* kCornerOrderMessage =
    "ERROR: Lower half-power frequency is smaller than higher half-power frequency";

// Every design() checks its input first and throws rdz::InvalidValue, naming
// the parameter and its bound, when `fs` is not a finite number above 0 or a
// corner is not a finite number above 0 and below fs / 2: the formulas would
// give coefficients that blow up or turn to NaN. A band's corners in the
// wrong order stay a rdz::Panic, checked after both are known finite and
// positive and before their bound. The banks check their rate with the same
// words. A design whose coefficients come out not finite (near the largest
// double, where a corner times pi overflows) is refused the same way, after
// it is computed, naming fs and the corners; and so is one whose output
// would grow without bound: rounded to doubles, its feedback coefficients put
// a pole on or outside the unit circle (decided exactly, stability.hpp). A
// design accepted is the formulas' coefficients, bit for bit.
void check_sampling_rate(double fs);

// Second-order low-pass section. Fields in their published order.
struct LowPassFilter {
  double a = 0, d1 = 0, d2 = 0;
  double w0 = 0, w1 = 0, w2 = 0;

  static LowPassFilter design(double fs, double fl);
  void filter_in_place(std::span<double> samples) noexcept;
  // Feeds each output to `out` in order; the delay line is stored only after
  // the last sample, so an exception from `out` leaves the record unchanged.
  // `in` is any range of doubles.
  template <class In, class Out>
  void run(const In& in, Out&& out);
};

// Second-order high-pass section: the low-pass layout with another gain and
// the sign of the middle numerator term flipped.
struct HighPassFilter {
  double a = 0, d1 = 0, d2 = 0;
  double w0 = 0, w1 = 0, w2 = 0;

  static HighPassFilter design(double fs, double fu);
  void filter_in_place(std::span<double> samples) noexcept;
  // Feeds each output to `out` in order; the delay line is stored only after
  // the last sample, so an exception from `out` leaves the record unchanged.
  // `in` is any range of doubles.
  template <class In, class Out>
  void run(const In& in, Out&& out);
};

// Fourth-order band-pass section.
struct BandPassFilter {
  double a = 0, d1 = 0, d2 = 0, d3 = 0, d4 = 0;
  double w0 = 0, w1 = 0, w2 = 0, w3 = 0, w4 = 0;

  static BandPassFilter design(double fs, double fl, double fu);
  void filter_in_place(std::span<double> samples) noexcept;
  // Feeds each output to `out` in order; the delay line is stored only after
  // the last sample, so an exception from `out` leaves the record unchanged.
  // `in` is any range of doubles.
  template <class In, class Out>
  void run(const In& in, Out&& out);
};

// Fourth-order band-stop section; r and s are its numerator terms.
struct BandStopFilter {
  double a = 0, d1 = 0, d2 = 0, d3 = 0, d4 = 0;
  double w0 = 0, w1 = 0, w2 = 0, w3 = 0, w4 = 0;
  double r = 0, s = 0;

  static BandStopFilter design(double fs, double fl, double fu);
  void filter_in_place(std::span<double> samples) noexcept;
  // Feeds each output to `out` in order; the delay line is stored only after
  // the last sample, so an exception from `out` leaves the record unchanged.
  // `in` is any range of doubles.
  template <class In, class Out>
  void run(const In& in, Out&& out);
};

template <class In, class Out>
void LowPassFilter::run(const In& in, Out&& out) {
  double v0 = w0, v1 = w1, v2 = w2;
  for (const double x : in) {
    v0 = d1 * v1 + d2 * v2 + x;
    out(a * (v0 + 2.0 * v1 + v2));
    v2 = v1;
    v1 = v0;
  }
  w0 = v0, w1 = v1, w2 = v2;
}

template <class In, class Out>
void HighPassFilter::run(const In& in, Out&& out) {
  double v0 = w0, v1 = w1, v2 = w2;
  for (const double x : in) {
    v0 = d1 * v1 + d2 * v2 + x;
    out(a * (v0 - 2.0 * v1 + v2));
    v2 = v1;
    v1 = v0;
  }
  w0 = v0, w1 = v1, w2 = v2;
}

template <class In, class Out>
void BandPassFilter::run(const In& in, Out&& out) {
  double v0 = w0, v1 = w1, v2 = w2, v3 = w3, v4 = w4;
  for (const double x : in) {
    v0 = d1 * v1 + d2 * v2 + d3 * v3 + d4 * v4 + x;
    out(a * (v0 - 2.0 * v2 + v4));
    v4 = v3;
    v3 = v2;
    v2 = v1;
    v1 = v0;
  }
  w0 = v0, w1 = v1, w2 = v2, w3 = v3, w4 = v4;
}

template <class In, class Out>
void BandStopFilter::run(const In& in, Out&& out) {
  double v0 = w0, v1 = w1, v2 = w2, v3 = w3, v4 = w4;
  for (const double x : in) {
    v0 = d1 * v1 + d2 * v2 + d3 * v3 + d4 * v4 + x;
    out(a * (v0 - r * v1 + s * v2 - r * v3 + v4));
    v4 = v3;
    v3 = v2;
    v2 = v1;
    v1 = v0;
  }
  w0 = v0, w1 = v1, w2 = v2, w3 = v3, w4 = v4;
}

// Runs the band-stop recurrence over `samples` in place, advancing the
// record's delay line. The caller holds the record exclusively.
inline std::span<double> apply_bandstop_in_place(BandStopFilter& filter,
                                                 std::span<double> samples) noexcept {
  filter.filter_in_place(samples);
  return samples;
}

// `first` then `second` over `in`, in one pass: the same values as two passes,
// with the two recurrences' latencies overlapping. Outputs go to `out`; the
// delay lines are stored only after the last sample.
template <class In, class Out>
void run_bandstop_pair(BandStopFilter& first, BandStopFilter& second, const In& in, Out&& out) {
  const BandStopFilter f = first, g = second;
  double v0 = f.w0, v1 = f.w1, v2 = f.w2, v3 = f.w3, v4 = f.w4;
  double u0 = g.w0, u1 = g.w1, u2 = g.w2, u3 = g.w3, u4 = g.w4;
  for (const double x : in) {
    v0 = f.d1 * v1 + f.d2 * v2 + f.d3 * v3 + f.d4 * v4 + x;
    const double y = f.a * (v0 - f.r * v1 + f.s * v2 - f.r * v3 + v4);
    v4 = v3;
    v3 = v2;
    v2 = v1;
    v1 = v0;
    u0 = g.d1 * u1 + g.d2 * u2 + g.d3 * u3 + g.d4 * u4 + y;
    out(g.a * (u0 - g.r * u1 + g.s * u2 - g.r * u3 + u4));
    u4 = u3;
    u3 = u2;
    u2 = u1;
    u1 = u0;
  }
  first.w0 = v0, first.w1 = v1, first.w2 = v2, first.w3 = v3, first.w4 = v4;
  second.w0 = u0, second.w1 = u1, second.w2 = u2, second.w3 = u3, second.w4 = u4;
}

void apply_bandstop_pair_in_place(BandStopFilter& first, BandStopFilter& second,
                                  std::span<double> samples) noexcept;

// The band-pass counterpart, used by the impedance bank.
inline std::span<double> apply_bandpass_in_place(BandPassFilter& filter,
                                                 std::span<double> samples) noexcept {
  filter.filter_in_place(samples);
  return samples;
}

}  // namespace rdz::data_handler
