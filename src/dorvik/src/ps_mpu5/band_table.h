#pragma once

// Frequencies (MHz, on a 5 MHz grid) a PsMpu5 radio may use, with the bandwidths (MHz) each
// allows, and the transmit-power choices offered to the host.

#include <string>
#include <unordered_map>
#include <vector>

namespace ps_mpu5 {

class BandTable {
 public:
  using Band = std::unordered_map<int, std::vector<int>>;  // frequency -> bandwidths, ascending

  BandTable();

  // Throws std::invalid_argument ("Invalid frequency \"F\"") outside the three bands.
  const Band& band_for(int frequency) const;
  // The bandwidths of a frequency of the table; null for any other (radio values are looked up
  // here, and must not throw).
  const std::vector<int>* find(int frequency) const;
  // Throws as band_for, and std::out_of_range for a frequency off the table inside a band.
  std::vector<int> bandwidths_for(int frequency) const;
  // Every frequency of the band of `frequency` that allows `bandwidth`, ascending.
  std::vector<int> frequencies_for(int frequency, int bandwidth) const;

  const Band l_band;
  const Band s_band;
  const Band c_band;

 private:
  static Band build_l_band();
  static Band build_s_band();
  static Band build_c_band();
  const Band* band_of(int frequency) const;  // null outside the three bands
};

struct PowerLevel {
  float value;        // dBm at the radio port
  std::string text;   // "16.5": the value the radio takes
  std::string label;  // "21.27 dBm": what the user sees (antenna gain included)
};

// 16.5 to 33.0 in steps of 0.5.
const std::vector<PowerLevel>& power_levels();

}  // namespace ps_mpu5
