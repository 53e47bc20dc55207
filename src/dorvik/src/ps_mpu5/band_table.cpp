/*
 * Builds the table of allowed frequencies and bandwidths when a BandTable is constructed, then
 * answers lookups from its constant maps. A lookup first picks a band by its outer limits and only
 * then searches that band's map, so a frequency can belong to a band and still have no entry. The
 * transmit-power list is independent of the table and is built on first use.
 */
#include "ps_mpu5/band_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace ps_mpu5 {

namespace {

constexpr int kStep = 5;

// Closed at both ends: {1362, 1377} holds 1362 and 1377.
struct Span {
  int first;
  int last;
  bool contains(int f) const { return f >= first && f <= last; }
};

// One run of the grid: each frequency gets the bandwidths whose span holds it.
BandTable::Band build_range(Span range, Span mhz5, Span mhz10, Span mhz20, std::vector<int> no_5mhz = {}) {
  BandTable::Band band;
  for (int f = range.first; f <= range.last; f += kStep) {
    // The entry is created even if no width fits. Widths are added in rising order, which callers
    // of the table may rely on.
    std::vector<int>& widths = band[f];
    if (mhz5.contains(f) && std::find(no_5mhz.begin(), no_5mhz.end(), f) == no_5mhz.end())
      widths.push_back(5);
    if (mhz10.contains(f)) widths.push_back(10);
    if (mhz20.contains(f)) widths.push_back(20);
  }
  return band;
}

}  // namespace

BandTable::BandTable() : l_band(build_l_band()), s_band(build_s_band()), c_band(build_c_band()) {}

// 1357 and 1382 get 5 and 10 MHz, 1362 to 1377 get 20 MHz too, and 1387 gets 5 MHz only.
BandTable::Band BandTable::build_l_band() {
  return build_range({1357, 1387}, {1357, 1387}, {1357, 1382}, {1362, 1377});
}

BandTable::Band BandTable::build_s_band() {
  // Three runs with gaps between them (2392 and 2397 are not used); 2217 has no 5 MHz channel.
  Band band = build_range({2212, 2297}, {2212, 2297}, {2212, 2292}, {2217, 2287}, {2217});
  band.merge(build_range({2302, 2387}, {2302, 2387}, {2307, 2382}, {2312, 2377}));
  band.merge(build_range({2402, 2472}, {2402, 2472}, {2407, 2467}, {2412, 2462}));
  return band;
}

BandTable::Band BandTable::build_c_band() {
  return build_range({4435, 4995}, {4435, 4995}, {4435, 4995}, {4440, 4990});
}

// Checks the outer limits only: 2392 yields the S band although the table has no such frequency.
const BandTable::Band* BandTable::band_of(int frequency) const {
  if (frequency >= 1357 && frequency <= 1387) return &l_band;
  if (frequency >= 2212 && frequency <= 2472) return &s_band;
  if (frequency >= 4435 && frequency <= 4995) return &c_band;
  return nullptr;
}

const BandTable::Band& BandTable::band_for(int frequency) const {
  if (const Band* band = band_of(frequency)) return *band;
  throw std::invalid_argument("Invalid frequency \"" + std::to_string(frequency) + "\"");
}

const std::vector<int>* BandTable::find(int frequency) const {
  const Band* band = band_of(frequency);
  if (band == nullptr) return nullptr;
  const auto entry = band->find(frequency);
  return entry == band->end() ? nullptr : &entry->second;
}

std::vector<int> BandTable::bandwidths_for(int frequency) const { return band_for(frequency).at(frequency); }

// The given frequency only selects the band and may be missing from the result: 1357 with 20 MHz
// gives 1362, 1367, 1372 and 1377.
std::vector<int> BandTable::frequencies_for(int frequency, int bandwidth) const {
  std::vector<int> result;
  for (const auto& [f, widths] : band_for(frequency))
    if (std::find(widths.begin(), widths.end(), bandwidth) != widths.end()) result.push_back(f);
  // The map has no order of its own, and the position in this list becomes an index for the host.
  std::sort(result.begin(), result.end());
  return result;
}

const std::vector<PowerLevel>& power_levels() {
  static const std::vector<PowerLevel> levels = [] {
    std::vector<PowerLevel> built;
    // Counting in whole tenths avoids adding up rounding errors. The 34 values are multiples of
    // 0.5, which a float holds exactly, so they can be compared with ==.
    for (int tenths = 165; tenths <= 330; tenths += 5) {
      const float value = static_cast<float>(tenths) / 10.0f;
      built.push_back({value, fmt::format("{:.1f}", value),
                       fmt::format("{:.2f} dBm", static_cast<double>(value) + 4.77)});
    }
    return built;
  }();
  return levels;
}

}  // namespace ps_mpu5
