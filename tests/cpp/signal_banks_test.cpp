// Filter banks and mains-noise removal. The banks are process-wide: every
// test leaves them at the start-up design (both mains, 250 Hz).
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "data_handler/filter_banks.hpp"
#include "base/error.hpp"

namespace dh = rdz::data_handler;

namespace {

// memcmp compares object bytes, so the sign of zero and every delay-line field count; the tests
// use it to check filter records exactly.
template <class T>
bool same_bits(const T& x, const T& y) {
  return std::memcmp(&x, &y, sizeof(T)) == 0;
}

bool same_bits(const std::vector<double>& x, const std::vector<double>& y) {
  // Vectors match only with equal length and identical bytes.
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

std::vector<double> noisy_input(std::size_t n, unsigned seed) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<double>((i * 7919 + seed * 104729) % 2000) / 1000.0 - 1.0;
  return x;
}

class SignalBanks : public ::testing::Test {
 protected:
  // Resetting after every test also zeroes all delay lines, so no test's filter state carries into
  // the next.
  void TearDown() override { dh::set_env_noise_filter_cfg(dh::NoiseTypes::FiftyAndSixty, 250.0); }
};

TEST_F(SignalBanks, StartUpDesignIsBothMainsAt250Hz) {
  {
    auto& cfg = dh::env_noise_filter_cfg();
    // The configuration value is read under its own mutex.
    std::lock_guard l(cfg.mutex);
    EXPECT_EQ(cfg.value, dh::NoiseTypes::FiftyAndSixty);
  }
  // Coefficients only: earlier tests in this process may have advanced delay lines.
  auto coeffs_equal = [](auto rec, auto ref) {
    // rec is a copy, so zeroing w0 to w4 leaves the banks alone and makes only the coefficients
    // count.
    rec.w0 = rec.w1 = rec.w2 = rec.w3 = rec.w4 = 0;
    return same_bits(rec, ref);
  };
  const auto n50 = dh::BandStopFilter::design(250, 49, 51);
  const auto n60 = dh::BandStopFilter::design(250, 59, 61);
  const auto imp = dh::BandPassFilter::design(250, 30, 32);
  // All three banks must hold the freshly designed coefficients on every channel.
  for (std::size_t ch = 0; ch < dh::kFilterBankChannels; ++ch) {
    EXPECT_TRUE(coeffs_equal(dh::notch_50hz_filters().records[ch], n50));
    EXPECT_TRUE(coeffs_equal(dh::notch_60hz_filters().records[ch], n60));
    EXPECT_TRUE(coeffs_equal(dh::impedance_filters().records[ch], imp));
  }
  // Pinned coefficient values, with tolerances near their last digits.
  EXPECT_NEAR(n50.a, 0.965080986345, 1e-12);
  EXPECT_NEAR(n50.d1, 1.21449347932, 1e-11);
  EXPECT_NEAR(n60.d1, 0.246778261130, 1e-12);
  EXPECT_NEAR(n60.s, 2.01578056314, 1e-11);
  EXPECT_NEAR(imp.a, 0.000609854718717, 1e-15);
  EXPECT_NEAR(imp.d2, -3.88459376463, 1e-11);
}

TEST_F(SignalBanks, RemoveEnvNoiseEqualsBothBandStopsAndCarriesState) {
  // The design is set here so that every delay line starts at zero.
  dh::set_env_noise_filter_cfg(dh::NoiseTypes::FiftyAndSixty, 250.0);
  auto n50 = dh::BandStopFilter::design(250, 49, 51);
  auto n60 = dh::BandStopFilter::design(250, 59, 61);
  const auto x = noisy_input(1001, 1);

  auto expected = x;
  // The reference runs the 50 Hz band-stop over all samples, then the 60 Hz one.
  n50.filter_in_place(expected);
  n60.filter_in_place(expected);

  // Two halves on one channel equal one call on the whole list.
  std::span<const double> all(x);
  // Channel 3 keeps its state between calls, so a split at sample 400 must give the same bits as
  // one pass. Afterwards the bank's records must equal the reference filters, delay lines
  // included.
  auto got = dh::remove_env_noise(all.first(400), 3);
  const auto rest = dh::remove_env_noise(all.subspan(400), 3);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_TRUE(same_bits(got, expected));
  EXPECT_TRUE(same_bits(dh::notch_50hz_filters().records[3], n50));
  EXPECT_TRUE(same_bits(dh::notch_60hz_filters().records[3], n60));

  // Channel 4 is untouched by channel 3's calls.
  EXPECT_TRUE(same_bits(dh::notch_50hz_filters().records[4], dh::BandStopFilter::design(250, 49, 51)));
}

TEST_F(SignalBanks, EmptyInputAndChannelBounds) {
  // An empty input gives empty output. Channel 31 is accepted, while 32 is rejected below.
  EXPECT_TRUE(dh::remove_env_noise({}, 5).empty());
  EXPECT_NO_THROW(dh::remove_env_noise(noisy_input(3, 2), 31));

  const auto snap50 = dh::notch_50hz_filters().records;
  const auto snap60 = dh::notch_60hz_filters().records;
  const auto snapimp = dh::impedance_filters().records;
  // Each out-of-range channel, up to the largest 64-bit value, must throw rdz::Error before x or
  // any bank changes.
  for (std::uint64_t bad : {std::uint64_t{32}, std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
    std::vector<double> x = {1.0, 2.0};
    EXPECT_THROW(dh::remove_env_noise_in_place(x, bad), rdz::Error);
    EXPECT_EQ(x, (std::vector<double>{1.0, 2.0}));
    EXPECT_THROW(dh::apply_impedance_filter_in_place(x, bad), rdz::Error);
    EXPECT_THROW(dh::filter_lead_off_in_place(x, bad), rdz::Error);
  }
  EXPECT_TRUE(same_bits(snap50, dh::notch_50hz_filters().records));
  EXPECT_TRUE(same_bits(snap60, dh::notch_60hz_filters().records));
  EXPECT_TRUE(same_bits(snapimp, dh::impedance_filters().records));
  // No lock was left held by the failures.
  for (auto* m : {&dh::env_noise_filter_cfg().mutex, &dh::notch_50hz_filters().mutex,
                  &dh::notch_60hz_filters().mutex, &dh::impedance_filters().mutex}) {
    // A lock still held by a failed call would make try_lock fail here.
    ASSERT_TRUE(m->try_lock());
    m->unlock();
  }
}

TEST_F(SignalBanks, ReconfigureRedesignsAndResets) {
  (void)dh::remove_env_noise(noisy_input(50, 3), 7);
  // A new design covers all three banks at the new rate, the unused 60 Hz bank included, and
  // zeroes every delay line.
  dh::set_env_noise_filter_cfg(dh::NoiseTypes::Fifty, 500.0);
  for (std::size_t ch = 0; ch < dh::kFilterBankChannels; ++ch) {
    ASSERT_TRUE(same_bits(dh::notch_50hz_filters().records[ch], dh::BandStopFilter::design(500, 49, 51)));
    ASSERT_TRUE(same_bits(dh::notch_60hz_filters().records[ch], dh::BandStopFilter::design(500, 59, 61)));
    ASSERT_TRUE(same_bits(dh::impedance_filters().records[ch], dh::BandPassFilter::design(500, 30, 32)));
  }
  // Only the 50 Hz bank is used now, from a zero delay line.
  const auto x = noisy_input(300, 4);
  auto expected = x;
  dh::BandStopFilter::design(500, 49, 51).filter_in_place(expected);
  // With the Fifty setting, only the 50 Hz notch runs; channel 7 of the 60 Hz bank stays at its
  // fresh design.
  EXPECT_TRUE(same_bits(dh::remove_env_noise(x, 7), expected));
  EXPECT_TRUE(same_bits(dh::notch_60hz_filters().records[7], dh::BandStopFilter::design(500, 59, 61)));

  dh::set_env_noise_filter_cfg(dh::NoiseTypes::Sixty, 500.0);
  expected = x;
  dh::BandStopFilter::design(500, 59, 61).filter_in_place(expected);
  EXPECT_TRUE(same_bits(dh::remove_env_noise(x, 7), expected));
  EXPECT_TRUE(same_bits(dh::notch_50hz_filters().records[7], dh::BandStopFilter::design(500, 49, 51)));

  // Same setting and rate again still zeroes every delay line.
  dh::set_env_noise_filter_cfg(dh::NoiseTypes::Sixty, 500.0);
  EXPECT_TRUE(same_bits(dh::notch_60hz_filters().records[7], dh::BandStopFilter::design(500, 59, 61)));
}

TEST_F(SignalBanks, ConstantSettlesAtUnitGain) {
  std::vector<double> x(4000, 2.5);
  // A constant 2.5 on channel 0 passes both notches and, after 4000 samples, is expected within
  // 1e-9 of 2.5.
  dh::remove_env_noise_in_place(x, 0);
  EXPECT_NEAR(x.back(), 2.5, 1e-9);
}

TEST_F(SignalBanks, LeadOffRunsNotchesThenImpedance) {
  dh::set_env_noise_filter_cfg(dh::NoiseTypes::FiftyAndSixty, 250.0);
  const auto x = noisy_input(500, 5);
  auto expected = x;
  dh::BandStopFilter::design(250, 49, 51).filter_in_place(expected);
  dh::BandStopFilter::design(250, 59, 61).filter_in_place(expected);
  dh::BandPassFilter::design(250, 30, 32).filter_in_place(expected);
  auto got = x;
  // Lead-off filtering is both notches in order, then the 30 to 32 Hz band-pass, each carrying its
  // own state.
  dh::filter_lead_off_in_place(got, 9);
  EXPECT_TRUE(same_bits(got, expected));
}

// Lead-off workers and reconfiguration running together: the lock order is
// fixed, so this finishes, and every list sees one consistent design.
TEST_F(SignalBanks, ConcurrentUseFinishes) {
  std::vector<std::thread> threads;
  // Three workers use channels 0 to 2 for lead-off and 8 to 10 for noise removal, while a fourth
  // thread keeps switching the design. The test passes if every thread finishes.
  for (unsigned t = 0; t < 3; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        auto x = noisy_input(64, t);
        dh::filter_lead_off_in_place(x, t);
        dh::remove_env_noise_in_place(x, t + 8);
      }
    });
  threads.emplace_back([] {
    for (int i = 0; i < 100; ++i)
      dh::set_env_noise_filter_cfg(static_cast<dh::NoiseTypes>(i % 3), i % 2 ? 250.0 : 500.0);
  });
  for (auto& th : threads) th.join();
}

}  // namespace
