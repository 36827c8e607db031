#pragma once
// Process-wide per-channel filter state: the mains-noise setting and three
// banks of 32 records (50 Hz and 60 Hz band-stops, 30-32 Hz impedance
// band-pass), each behind its own mutex.
//
// Lock order, for every holder of more than one of these locks:
//   setting, 50 Hz bank, 60 Hz bank, impedance bank; released in reverse.
// Nobody may wait for the Python interpreter lock while holding any of them
// (a fork takes them all, base/process_mutex.hpp).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/process_mutex.hpp"
#include "data_handler/filters.hpp"

namespace rdz::data_handler {

enum class NoiseTypes : std::uint8_t { Fifty = 0, Sixty = 1, FiftyAndSixty = 2 };

inline constexpr std::size_t kFilterBankChannels = 32;
inline constexpr double kDefaultBankRate = 250.0;

struct EnvNoiseSetting {
  base::ProcessMutex mutex{base::LockRank::NoiseSetting};
  NoiseTypes value = NoiseTypes::FiftyAndSixty;
};

template <class Record>
struct FilterBank {
  explicit FilterBank(base::LockRank rank) : mutex(rank) {}
  base::ProcessMutex mutex;
  std::array<Record, kFilterBankChannels> records;
};

// Created on first use (designed for 250 Hz) and never destroyed.
EnvNoiseSetting& env_noise_filter_cfg();
FilterBank<BandStopFilter>& notch_50hz_filters();
FilterBank<BandStopFilter>& notch_60hz_filters();
FilterBank<BandPassFilter>& impedance_filters();

// The record each bank holds after a design for `fs`.
BandStopFilter design_notch_50hz(double fs);
BandStopFilter design_notch_60hz(double fs);
BandPassFilter design_impedance(double fs);

// Throws rdz::Error naming the channel when it is not below the bank size.
void check_filter_channel(std::uint64_t channel);

// Calls fn(first, second) with the channel's notch records selected by the
// setting (`second` is null unless both mains are removed; 50 Hz is first),
// holding the setting lock and those bank locks for the whole call.
// Throws rdz::Error for a bad channel before taking any lock.
template <class Fn>
void with_notch_records(std::uint64_t channel, Fn&& fn);

// Runs the channel's notch records selected by the setting (50 Hz first) over
// `samples` in place. Throws rdz::Error for a bad channel before taking any lock.
void remove_env_noise_in_place(std::span<double> samples, std::uint64_t channel);

// Copying form of the above.
std::vector<double> remove_env_noise(std::span<const double> samples, std::uint64_t channel);

// Stores the setting, re-designs every record of every bank for `fs` and
// zeroes all delay lines. Throws rdz::InvalidValue, changing nothing, when
// `fs` is not a finite number above 0, or when a band the setting removes
// (49-51 Hz, 59-61 Hz), or the lead-off check's 30-32 Hz band, does not lie
// below fs / 2 or has a filter whose output would grow at `fs` (the design's
// own refusal).
void set_env_noise_filter_cfg(NoiseTypes noise_type, double fs);

// The channel's impedance record over `samples` in place.
void apply_impedance_filter_in_place(std::span<double> samples, std::uint64_t channel);

// Lead-off processing of one channel: the notch stages chosen by the setting,
// then the impedance band-pass, all under the locks in the fixed order.
void filter_lead_off_in_place(std::span<double> samples, std::uint64_t channel);

template <class Fn>
void with_notch_records(std::uint64_t channel, Fn&& fn) {
  check_filter_channel(channel);
  const auto ch = static_cast<std::size_t>(channel);
  auto& cfg = env_noise_filter_cfg();
  std::lock_guard lcfg(cfg.mutex);
  switch (cfg.value) {
    case NoiseTypes::Fifty: {
      auto& b50 = notch_50hz_filters();
      std::lock_guard l50(b50.mutex);
      fn(b50.records[ch], static_cast<BandStopFilter*>(nullptr));
      return;
    }
    case NoiseTypes::Sixty: {
      auto& b60 = notch_60hz_filters();
      std::lock_guard l60(b60.mutex);
      fn(b60.records[ch], static_cast<BandStopFilter*>(nullptr));
      return;
    }
    case NoiseTypes::FiftyAndSixty: {
      auto& b50 = notch_50hz_filters();
      auto& b60 = notch_60hz_filters();
      std::lock_guard l50(b50.mutex);
      std::lock_guard l60(b60.mutex);
      fn(b50.records[ch], &b60.records[ch]);
      return;
    }
  }
}

}  // namespace rdz::data_handler
