#include "data_handler/filter_banks.hpp"

#include <fmt/format.h>

#include "base/error.hpp"

namespace rdz::data_handler {

namespace {

template <class Record>
FilterBank<Record>* make_bank(base::LockRank rank, Record (*design)(double)) {
  auto* bank = new FilterBank<Record>(rank);
  bank->records.fill(design(kDefaultBankRate));
  return bank;
}

// Leaked on purpose: worker threads may still use the banks at process exit.
// Made as the library loads: one made on first use, by a worker, would leave
// its static's guard held in a child forked meanwhile.
EnvNoiseSetting& g_setting = *new EnvNoiseSetting();
FilterBank<BandStopFilter>& g_notch_50hz = *make_bank(base::LockRank::Notch50Bank, &design_notch_50hz);
FilterBank<BandStopFilter>& g_notch_60hz = *make_bank(base::LockRank::Notch60Bank, &design_notch_60hz);
FilterBank<BandPassFilter>& g_impedance = *make_bank(base::LockRank::ImpedanceBank, &design_impedance);

}  // namespace

EnvNoiseSetting& env_noise_filter_cfg() { return g_setting; }
FilterBank<BandStopFilter>& notch_50hz_filters() { return g_notch_50hz; }
FilterBank<BandStopFilter>& notch_60hz_filters() { return g_notch_60hz; }
FilterBank<BandPassFilter>& impedance_filters() { return g_impedance; }

void check_filter_channel(std::uint64_t channel) {
  if (channel >= kFilterBankChannels)
    throw Error(fmt::format("Invalid channel: {} (the filter banks have channels 0 to {})",
                            channel, kFilterBankChannels - 1));
}

namespace {

void run_notches(BandStopFilter& first, BandStopFilter* second, std::span<double> samples) {
  if (second != nullptr) apply_bandstop_pair_in_place(first, *second, samples);
  else apply_bandstop_in_place(first, samples);
}

}  // namespace

void remove_env_noise_in_place(std::span<double> samples, std::uint64_t channel) {
  with_notch_records(channel, [samples](BandStopFilter& first, BandStopFilter* second) {
    run_notches(first, second, samples);
  });
}

std::vector<double> remove_env_noise(std::span<const double> samples, std::uint64_t channel) {
  check_filter_channel(channel);
  std::vector<double> out(samples.begin(), samples.end());
  remove_env_noise_in_place(out, channel);
  return out;
}

namespace {

struct Band {
  double low, high;
};
constexpr Band kNotch50Band{49.0, 51.0};
constexpr Band kNotch60Band{59.0, 61.0};
constexpr Band kImpedanceBand{30.0, 32.0};

void check_band(const Band& band, double fs, const char* use) {
  if (!(band.high < fs / 2.0))
    throw InvalidValue(
        fmt::format("fs must be above {} Hz: the {}-{} Hz band {} must lie below fs / 2, got {}",
                    2.0 * band.high, band.low, band.high, use, fs));
}

// A mains band's record for `fs`. One the setting removes must work there:
// its design's refusal stands. One it does not remove is zeroed where it
// cannot be designed (it does not lie below fs / 2, or its output would
// grow), unused until a setting that removes it designs it again.
BandStopFilter notch_record(BandStopFilter (*design)(double), bool removed, double fs) {
  if (removed) return design(fs);
  try {
    return design(fs);
  } catch (const InvalidValue&) {
    return {};
  }
}

bool removes_50hz(NoiseTypes t) { return t != NoiseTypes::Sixty; }
bool removes_60hz(NoiseTypes t) { return t != NoiseTypes::Fifty; }

}  // namespace

BandStopFilter design_notch_50hz(double fs) {
  return BandStopFilter::design(fs, kNotch50Band.low, kNotch50Band.high);
}
BandStopFilter design_notch_60hz(double fs) {
  return BandStopFilter::design(fs, kNotch60Band.low, kNotch60Band.high);
}
BandPassFilter design_impedance(double fs) {
  return BandPassFilter::design(fs, kImpedanceBand.low, kImpedanceBand.high);
}

void set_env_noise_filter_cfg(NoiseTypes noise_type, double fs) {
  // Checked and designed before any lock is taken: a refused rate changes
  // nothing, and the locks are held only for the copies.
  check_sampling_rate(fs);
  if (removes_50hz(noise_type)) check_band(kNotch50Band, fs, "it removes");
  if (removes_60hz(noise_type)) check_band(kNotch60Band, fs, "it removes");
  check_band(kImpedanceBand, fs, "of the lead-off check");
  const BandStopFilter n50 = notch_record(&design_notch_50hz, removes_50hz(noise_type), fs);
  const BandStopFilter n60 = notch_record(&design_notch_60hz, removes_60hz(noise_type), fs);
  const BandPassFilter imp = design_impedance(fs);

  auto& cfg = env_noise_filter_cfg();
  auto& b50 = notch_50hz_filters();
  auto& b60 = notch_60hz_filters();
  auto& bimp = impedance_filters();
  std::lock_guard lcfg(cfg.mutex);
  cfg.value = noise_type;
  std::lock_guard l50(b50.mutex);
  std::lock_guard l60(b60.mutex);
  std::lock_guard limp(bimp.mutex);
  b50.records.fill(n50);
  b60.records.fill(n60);
  bimp.records.fill(imp);
}

void apply_impedance_filter_in_place(std::span<double> samples, std::uint64_t channel) {
  check_filter_channel(channel);
  auto& bank = impedance_filters();
  std::lock_guard lock(bank.mutex);
  apply_bandpass_in_place(bank.records[static_cast<std::size_t>(channel)], samples);
}

void filter_lead_off_in_place(std::span<double> samples, std::uint64_t channel) {
  auto& bimp = impedance_filters();
  // The impedance lock is taken last, inside the notch locks: the order
  // setting, 50 Hz, 60 Hz, impedance holds for every holder.
  with_notch_records(channel, [&](BandStopFilter& first, BandStopFilter* second) {
    run_notches(first, second, samples);
    std::lock_guard limp(bimp.mutex);
    apply_bandpass_in_place(bimp.records[static_cast<std::size_t>(channel)], samples);
  });
}

}  // namespace rdz::data_handler
