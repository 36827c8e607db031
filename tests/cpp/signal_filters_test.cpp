// Butterworth sections: design against reference coefficients and outputs
// computed by scipy.signal.butter / lfilter, chunking, and the corner rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_handler/filters.hpp"
#include "base/error.hpp"

namespace dh = rdz::data_handler;

namespace {

// Deterministic, exactly representable input in [-1, 1).
std::vector<double> sawtooth_input(std::size_t n) {
  // Worked values: i = 0 gives 0 / 500 − 1 = −1.0, and i = 1 gives (7919 % 1000) / 500 − 1 = 919 /
  // 500 − 1 = 0.838.
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<double>((i * 7919) % 1000) / 500.0 - 1.0;
  return x;
}

// One scipy design: low-pass reads only fl, high-pass reads only fu, and the band kinds read both;
// b and a are in lfilter's form, with a[0] = 1.
struct Reference {
  std::string kind;
  double fs, fl, fu;
  std::vector<double> b, a;
  // lfilter(b, a, sawtooth_input(1000)) at indices 0, 1, 2, 10, 100, 999.
  std::vector<double> y;
};

// scipy.signal.butter(2, ..., fs=fs) and lfilter on sawtooth_input(1000).
const std::vector<Reference> kReferences = {
  {"lowpass", 250, 10, 10, {0.013359200027856505, 0.02671840005571301, 0.013359200027856505}, {1.0, -1.6474599810769768, 0.7008967811884027}, {-0.013359200027856505, -0.037532137857465286, -0.0344076363879996, 0.10203211795119992, -0.13203566564838967, -0.001086697598760615}},
  {"lowpass", 1000, 45.5, 45.5, {0.01691980641900813, 0.03383961283801626, 0.01691980641900813}, {1.0, -1.599809009445128, 0.6674882351211605}, {-0.01691980641900813, -0.04672927380608416, -0.04058856323608727, 0.09162085880834715, -0.17266878688344411, -0.030684140544561936}},
  {"highpass", 250, 10, 10, {0.8370891905663449, -1.6741783811326898, 0.8370891905663449}, {1.0, -1.6474599810769768, 0.7008967811884027}, {-0.8370891905663449, 0.9965881807771145, 0.5543738835474704, -0.3689020456529143, 0.8460776727870594, -0.3363104311682541}},
  {"highpass", 500, 1.5, 1.5, {0.9867597804394032, -1.9735195608788063, 0.9867597804394032}, {1.0, -1.9733442497812987, 0.9736948719763148}, {-0.9867597804394032, 0.8532075182414732, 0.6709555271994984, -0.6277848573649618, 0.8309907750231822, -0.8254719247216191}},
  {"bandpass", 250, 2, 45, {0.16297324553611078, 0.0, -0.32594649107222157, 0.0, 0.16297324553611078}, {1.0, -2.4987127797454463, 2.2790966580606677, -1.0102199388839155, 0.23162256770830614}, {-0.16297324553611078, -0.2706517516184117, 0.13126719367986756, -0.4906952978151835, 0.29516421551809624, -0.6364959307847468}},
  {"bandpass", 1000, 8, 13, {0.00024135904904198067, 0.0, -0.00048271809808396134, 0.0, 0.00024135904904198067}, {1.0, -3.9474600321892983, 5.851658593872583, -3.860725759880099, 0.9565436765112031}, {-0.00024135904904198067, -0.0007504963164032556, -0.0009043266445353843, 0.006606609123400378, 0.0071121232532093525, -0.0021738632546816983}},
  {"bandstop", 250, 49, 51, {0.9650809863447338, -1.1932825543333472, 2.2990230513512335, -1.193282554333347, 0.965080986344734}, {1.0, -1.214493479318978, 2.297803341913799, -1.1720716293477165, 0.9313816821269026}, {-0.9650809863447338, 0.8299358559598272, 0.5789189158430811, -0.529980528863649, 0.7630257637920327, -0.8736658642676178}},
  {"bandstop", 500, 59, 61, {0.9823854385260924, -2.864738846621082, 4.053240518777721, -2.8647388466210817, 0.9823854385260923}, {1.0, -2.890195585312067, 4.052930221930768, -2.8392821079300954, 0.9650811738991356}, {-0.9823854385260924, 0.8486917866029764, 0.6446257725150941, -0.6367766325406627, 0.7757055075582551, -0.8401263116319991}},
};

struct Designed {
  std::vector<double> b, a;
  std::vector<double> y;  // the whole filtered input
};

// Rebuilds lfilter's b and a from each section's fields, so that comparing them with scipy's
// arrays checks the fields themselves. Each feedback field enters a with its sign flipped: the
// low-pass at 250/10 has d1 = 1.647…, and scipy's a[1] is −1.647….
Designed design_and_run(const Reference& ref, const std::vector<double>& x) {
  Designed d;
  d.y = x;
  if (ref.kind == "lowpass" || ref.kind == "highpass") {
    // The numerator is a·(1, 2, 1) for the low-pass and a·(1, −2, 1) for the high-pass.
    const double sign = ref.kind == "lowpass" ? 2.0 : -2.0;
    // This is a generic lambda because the two section types differ but share the fields a, d1 and
    // d2.
    auto run = [&](auto f) {
      d.b = {f.a, sign * f.a, f.a};
      d.a = {1.0, -f.d1, -f.d2};
      f.filter_in_place(d.y);
    };
    if (ref.kind == "lowpass") run(dh::LowPassFilter::design(ref.fs, ref.fl));
    else run(dh::HighPassFilter::design(ref.fs, ref.fu));
  } else if (ref.kind == "bandpass") {
    auto f = dh::BandPassFilter::design(ref.fs, ref.fl, ref.fu);
    // The band-pass numerator is a·(1, 0, −2, 0, 1).
    d.b = {f.a, 0.0, -2.0 * f.a, 0.0, f.a};
    d.a = {1.0, -f.d1, -f.d2, -f.d3, -f.d4};
    f.filter_in_place(d.y);
  } else {
    auto f = dh::BandStopFilter::design(ref.fs, ref.fl, ref.fu);
    // The band-stop numerator is a·(1, −r, s, −r, 1). At 250/49/51: 0.96508 · 1.23646 ≈ 1.19328,
    // which is scipy's −b[1].
    d.b = {f.a, -f.a * f.r, f.a * f.s, -f.a * f.r, f.a};
    d.a = {1.0, -f.d1, -f.d2, -f.d3, -f.d4};
    // The band-stop output goes through apply_bandstop_in_place, so that function is the one
    // checked against scipy here.
    dh::apply_bandstop_in_place(f, d.y);
  }
  return d;
}

class SignalFilterReference : public ::testing::TestWithParam<Reference> {};

TEST_P(SignalFilterReference, CoefficientsAndOutputsMatchScipy) {
  const Reference& ref = GetParam();
  const auto x = sawtooth_input(1000);
  const Designed d = design_and_run(ref, x);
  ASSERT_EQ(d.b.size(), ref.b.size());
  for (std::size_t i = 0; i < ref.b.size(); ++i) EXPECT_NEAR(d.b[i], ref.b[i], 1e-12) << "b" << i;
  for (std::size_t i = 0; i < ref.a.size(); ++i) EXPECT_NEAR(d.a[i], ref.a[i], 1e-12) << "a" << i;

  // The tolerance scales with the largest output magnitude, since outputs differ widely in size:
  // the 8–13 Hz band-pass stays near 1e-3 while the 250/10 high-pass reaches about 1.
  double peak = 0;
  for (double v : d.y) peak = std::max(peak, std::abs(v));
  const std::size_t at[] = {0, 1, 2, 10, 100, 999};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(d.y[at[i]], ref.y[i], 1e-9 * peak) << "y" << at[i];
}

// Names are the kind plus the row index, such as "lowpass0" or "bandstop7", which keeps them
// unique for gtest.
INSTANTIATE_TEST_SUITE_P(Designs, SignalFilterReference, ::testing::ValuesIn(kReferences),
                         [](const auto& info) { return info.param.kind + std::to_string(info.index); });

TEST(SignalFilters, ReferenceValuesOfTheDesign) {
  // Pins the design independently of the scipy table.
  const auto lp = dh::LowPassFilter::design(250, 10);
  EXPECT_NEAR(lp.a, 0.0133592000279, 1e-12);
  EXPECT_NEAR(lp.d1, 1.64745998108, 1e-11);
  EXPECT_NEAR(lp.d2, -0.700896781188, 1e-12);
  std::vector<double> ones(2000, 1.0);
  // lp is const, so the filtering runs on a copy.
  auto lp2 = lp;
  lp2.filter_in_place(ones);
  EXPECT_NEAR(ones[0], 0.0133592000279, 1e-12);
  // Step response trace: y1 = a·(1 + 2) + d1·y0 = 0.0400776 + 1.64746 · 0.0133592 ≈ 0.0620863.
  EXPECT_NEAR(ones[1], 0.0620863475087, 1e-12);
  EXPECT_NEAR(ones[2], 0.146358152704, 1e-12);
  // After 2000 ones, the output must equal the DC gain, which is 1 for a low-pass.
  EXPECT_NEAR(ones.back(), 1.0, 1e-12);

  auto hp = dh::HighPassFilter::design(250, 10);
  EXPECT_NEAR(hp.a, 0.837089190566, 1e-12);
  // Both designs at 250/10 must share the denominator exactly, which is why EXPECT_EQ is used here
  // rather than a tolerance.
  EXPECT_EQ(hp.d1, lp.d1);
  EXPECT_EQ(hp.d2, lp.d2);
  std::vector<double> ones_hp(2000, 1.0);
  hp.filter_in_place(ones_hp);
  EXPECT_NEAR(ones_hp.back(), 0.0, 1e-12);

  auto bp = dh::BandPassFilter::design(250, 2, 45);
  std::vector<double> impulse(3, 0.0);
  impulse[0] = 1.0;
  // Impulse trace: y0 = a = 0.16297, y1 = d1·y0 = 2.49871 · 0.16297 ≈ 0.40722, and y2 = d1·y1 +
  // d2·y0 − 2a ≈ 1.01753 − 0.37143 − 0.32595 ≈ 0.32015.
  bp.filter_in_place(impulse);
  EXPECT_NEAR(impulse[0], 0.162973245536, 1e-12);
  EXPECT_NEAR(impulse[1], 0.407223331378, 1e-12);
  EXPECT_NEAR(impulse[2], 0.320155871997, 1e-12);

  auto bs = dh::BandStopFilter::design(250, 49, 51);
  EXPECT_NEAR(bs.r, 1.23645846433, 1e-11);
  EXPECT_NEAR(bs.s, 2.38220738351, 1e-11);
  std::vector<double> ones_bs(5000, 1.0);
  bs.filter_in_place(ones_bs);
  // A band-stop passes DC, so a long run of ones settles at 1.
  EXPECT_NEAR(ones_bs.back(), 1.0, 1e-12);
}

// Chunked filtering equals one piece, bit for bit, for every section and
// several split points (including empty chunks).
template <class F>
void expect_chunking_exact(F proto) {
  // With 257 samples, splits at 0 and 257 put an empty chunk first or last. memcmp compares every
  // byte of the section, so both the output and the carried-over state must match the single pass
  // bit for bit.
  const auto x = sawtooth_input(257);
  F whole = proto;
  auto y_whole = x;
  whole.filter_in_place(y_whole);
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{100}, std::size_t{256}, std::size_t{257}}) {
    // Each split restarts from the same designed prototype, so no state leaks from one split to
    // the next.
    F chunked = proto;
    auto y = x;
    std::span<double> all(y);
    chunked.filter_in_place(all.first(split));
    chunked.filter_in_place(all.subspan(split));
    ASSERT_EQ(0, std::memcmp(y.data(), y_whole.data(), y.size() * sizeof(double))) << split;
    EXPECT_EQ(0, std::memcmp(&chunked, &whole, sizeof(F))) << split;
  }
  EXPECT_EQ(whole.w0, whole.w1);
}

TEST(SignalFilters, ChunkedEqualsWholeBitForBit) {
  expect_chunking_exact(dh::LowPassFilter::design(250, 10));
  expect_chunking_exact(dh::HighPassFilter::design(250, 10));
  expect_chunking_exact(dh::BandPassFilter::design(250, 2, 45));
  expect_chunking_exact(dh::BandStopFilter::design(250, 49, 51));
}

TEST(SignalFilters, EmptyInputLeavesDelayLineUntouched) {
  auto f = dh::BandStopFilter::design(250, 49, 51);
  std::vector<double> x = {0.5, -1.0, 2.0};
  f.filter_in_place(x);
  // The snapshot is taken after a warm-up that leaves nonzero state, so a reset by the empty call
  // would show in the comparison.
  const auto before = f;
  f.filter_in_place({});
  EXPECT_EQ(0, std::memcmp(&before, &f, sizeof f));
}

TEST(SignalFilters, CornersInTheWrongOrderPanic) {
  const std::string text = "ERROR: Lower half-power frequency is smaller than higher half-power frequency";
  // Equal corners (10, 10) are refused just like reversed ones; both section kinds must throw
  // rdz::Panic with this exact text.
  for (auto [fl, fu] : {std::pair{45.0, 2.0}, std::pair{10.0, 10.0}}) {
    try {
      (void)dh::BandPassFilter::design(250, fl, fu);
      ADD_FAILURE() << "band-pass accepted " << fl << ", " << fu;
    } catch (const rdz::Panic& p) {
      EXPECT_EQ(p.message(), text);
    }
    try {
      (void)dh::BandStopFilter::design(250, fl, fu);
      ADD_FAILURE() << "band-stop accepted " << fl << ", " << fu;
    } catch (const rdz::Panic& p) {
      EXPECT_EQ(p.message(), text);
    }
  }
}

// A design whose coefficients would blow up or turn to NaN, or whose output
// would grow, is refused, naming the parameter or the design; one just inside
// the bounds is kept.
TEST(SignalFilters, DesignsThatCannotWorkAreRefused) {
  // The design runs inside a callable so that its throw lands in this try. Only InvalidValue is
  // caught, so any other exception type escapes and fails the test.
  const auto refused = [](auto design, const std::string& text) {
    try {
      (void)design();
      ADD_FAILURE() << "accepted: " << text;
    } catch (const rdz::InvalidValue& e) {
      EXPECT_EQ(e.message(), text);
    }
  };
  refused([] { return dh::BandPassFilter::design(250, std::nan(""), 10); },
          "fl must be a finite number above 0, got nan");
  // The bound is strict: fu equal to fs / 2 = 125 is refused.
  refused([] { return dh::BandStopFilter::design(250, 1, 125); },
          "fu must be below fs / 2 = 125 Hz, got 125");
  refused([] { return dh::LowPassFilter::design(0, 10); }, "fs must be a finite number above 0, got 0");
  refused([] { return dh::HighPassFilter::design(250, -1); }, "fu must be a finite number above 0, got -1");
  // Rounded to doubles, the coefficients put a pole outside the unit circle.
  refused([] { return dh::BandPassFilter::design(2000, 0.01, 0.1); },
          "cannot design a filter for fs = 2000, fl = 0.01, fu = 0.1: its output would grow without bound");
  // A corner just below fs / 2 is accepted and yields a finite gain.
  EXPECT_TRUE(std::isfinite(dh::LowPassFilter::design(250, 124.99).a));
}

}  // namespace

namespace {

// A failing consumer stops the run and leaves the delay line as it was.
TEST(SignalFilters, RunLeavesRecordUnchangedWhenOutputFails) {
  // f is warmed up so its state is nonzero; g stays freshly designed. The pair of snapshots shows
  // whether a failed run moved either state.
  auto f = dh::BandStopFilter::design(250, 49, 51);
  auto g = dh::BandStopFilter::design(250, 59, 61);
  std::vector<double> warm = {0.5, -1.0, 2.0};
  f.filter_in_place(warm);
  const auto f0 = f, g0 = g;
  const std::vector<double> x(10, 1.0);
  int n = 0;
  // Throws on the fifth sample, partway through the ten, so some outputs have already been
  // delivered when the failure happens.
  auto failing = [&n](double) {
    if (++n == 5) throw std::runtime_error("full");
  };
  EXPECT_THROW(f.run(x, failing), std::runtime_error);
  // The state must equal the snapshot even though four samples were consumed.
  EXPECT_EQ(0, std::memcmp(&f, &f0, sizeof f));
  // The counter is reset so the paired run also fails at its fifth sample.
  n = 0;
  EXPECT_THROW(dh::run_bandstop_pair(f, g, x, failing), std::runtime_error);
  EXPECT_EQ(0, std::memcmp(&f, &f0, sizeof f));
  EXPECT_EQ(0, std::memcmp(&g, &g0, sizeof g));

  // The fused pair equals the two passes, bit for bit.
  auto two = x;
  // Copies taken from the restored f and g let both paths start from identical states; the two
  // passes apply f first, then g, matching the fused call's arguments.
  auto f1 = f, g1 = g;
  f1.filter_in_place(two);
  g1.filter_in_place(two);
  auto one = x;
  dh::apply_bandstop_pair_in_place(f, g, one);
  EXPECT_EQ(0, std::memcmp(one.data(), two.data(), one.size() * sizeof(double)));
  // The fused call must also leave each section's state exactly as the separate passes did.
  EXPECT_EQ(0, std::memcmp(&f, &f1, sizeof f));
  EXPECT_EQ(0, std::memcmp(&g, &g1, sizeof g));
}

}  // namespace
