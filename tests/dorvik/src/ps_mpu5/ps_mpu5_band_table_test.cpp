// The PsMpu5 frequency and bandwidth table and the transmit-power list.
#include <gtest/gtest.h>

#include <stdexcept>

#include "ps_mpu5/band_table.h"

namespace {

using ps_mpu5::BandTable;
using W = std::vector<int>;

// The L band runs 1357 to 1387 in 5 MHz steps, which gives 7 entries. The S band is three runs,
// 2212 to 2297, 2302 to 2387 and 2402 to 2472, so 18 + 18 + 15. The C band, 4435 to 4995, has 560
// / 5 + 1 = 113.
TEST(PsMpu5BandTable, SizesOfTheBands) {
  const BandTable table;
  EXPECT_EQ(table.l_band.size(), 7u);
  EXPECT_EQ(table.s_band.size(), 18u + 18u + 15u);
  EXPECT_EQ(table.c_band.size(), 113u);
  for (const auto* band : {&table.l_band, &table.s_band, &table.c_band})
    for (const auto& [f, widths] : *band) {
      // The bands sit on different grids: L and S frequencies end in 2 or 7, C frequencies in 0 or
      // 5. The band is told apart by its address.
      EXPECT_EQ(f % 5, band == &table.c_band ? 0 : 2) << f;
      EXPECT_FALSE(widths.empty()) << f;
      EXPECT_TRUE(std::is_sorted(widths.begin(), widths.end())) << f;
    }
}

TEST(PsMpu5BandTable, BandwidthsPerFrequency) {
  const BandTable table;
  // The cases sit at the edges of the runs, where wide channels drop out. 2217 is the exception
  // that has no 5 MHz width.
  const std::vector<std::pair<int, W>> cases{
      {1357, {5, 10}},     {1362, {5, 10, 20}}, {1377, {5, 10, 20}}, {1382, {5, 10}},     {1387, {5}},
      {2212, {5, 10}},     {2217, {10, 20}},    {2222, {5, 10, 20}}, {2287, {5, 10, 20}}, {2292, {5, 10}},
      {2297, {5}},         {2302, {5}},         {2307, {5, 10}},     {2312, {5, 10, 20}}, {2377, {5, 10, 20}},
      {2382, {5, 10}},     {2387, {5}},         {2402, {5}},         {2407, {5, 10}},     {2412, {5, 10, 20}},
      {2462, {5, 10, 20}}, {2467, {5, 10}},     {2472, {5}},         {4435, {5, 10}},     {4440, {5, 10, 20}},
      {4990, {5, 10, 20}}, {4995, {5, 10}},
  };
  for (const auto& [f, widths] : cases) EXPECT_EQ(table.bandwidths_for(f), widths) << f;
}

TEST(PsMpu5BandTable, FrequenciesPerBandwidth) {
  const BandTable table;
  const W s5 = table.frequencies_for(2217, 5);
  // The frequency argument picks the band, here all 51 S entries, less 2217 itself.
  EXPECT_EQ(s5.size(), 50u);
  EXPECT_EQ(std::count(s5.begin(), s5.end(), 2217), 0);
  EXPECT_TRUE(std::is_sorted(s5.begin(), s5.end()));
  // 1387 takes no 20 MHz channel itself, yet it still selects the L band, whose inner four
  // frequencies do.
  EXPECT_EQ(table.frequencies_for(1387, 20), (W{1362, 1367, 1372, 1377}));
  EXPECT_EQ(table.frequencies_for(4995, 10).size(), 113u);
  EXPECT_EQ(table.frequencies_for(4435, 20).size(), 111u);
  // A width unknown to the band gives an empty list, not an exception.
  EXPECT_TRUE(table.frequencies_for(1357, 40).empty());
}

TEST(PsMpu5BandTable, FrequenciesOffTheTable) {
  const BandTable table;
  // Inside a band's range but not in it: gaps and off-grid values.
  for (int f : {2392, 2397, 1358, 2400, 4436}) EXPECT_THROW(table.bandwidths_for(f), std::out_of_range) << f;
  // Values outside the bands' ranges, several of them one step past an end, get the other
  // exception type, and its text is part of the contract.
  for (int f : {1400, 1352, 2207, 2477, 4430, 5000, 0, -5}) {
    try {
      table.bandwidths_for(f);
      ADD_FAILURE() << f;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), "Invalid frequency \"" + std::to_string(f) + "\"");
    }
    EXPECT_THROW(table.frequencies_for(f, 5), std::invalid_argument);
  }
  // The lookup for radio values answers the same without throwing.
  for (int f : {2392, 2397, 1358, 2400, 4436, 1400, 1352, 2207, 2477, 4430, 5000, 0, -5})
    EXPECT_EQ(table.find(f), nullptr) << f;
  for (int f : {1357, 2217, 2472, 4995}) {
    ASSERT_NE(table.find(f), nullptr) << f;
    EXPECT_EQ(*table.find(f), table.bandwidths_for(f)) << f;
  }
}

TEST(PsMpu5PowerLevels, ValuesTextsAndLabels) {
  const auto& levels = ps_mpu5::power_levels();
  // 16.5 to 33.0 in steps of 0.5 gives 34 levels, so index 22 is 16.5 + 11 = 27.5. The label adds
  // 4.77 to the value.
  ASSERT_EQ(levels.size(), 34u);
  const std::vector<std::tuple<std::size_t, float, const char*, const char*>> cases{
      {0, 16.5f, "16.5", "21.27 dBm"},
      {1, 17.0f, "17.0", "21.77 dBm"},
      {22, 27.5f, "27.5", "32.27 dBm"},
      {33, 33.0f, "33.0", "37.77 dBm"},
  };
  for (const auto& [i, value, text, label] : cases) {
    EXPECT_EQ(levels[i].value, value);
    EXPECT_EQ(levels[i].text, text);
    EXPECT_EQ(levels[i].label, label);
  }
}

}  // namespace
