// The RSSI report decoder of the Silvus driver: records, missing records, the SNR estimate,
// saturation and reports whose records run past their end.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "silvus/silvus_driver.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a report as a three-byte header, 0x13, the marker and zero, followed by one record per
// pair: 0x13, the type, zero, a length byte and the text. The length is cast to one byte, so a
// text over 255 characters would get a wrong length.
Bytes report_with(std::initializer_list<std::pair<uint8_t, std::string>> records, uint8_t marker = 0x91) {
  Bytes out{0x13, marker, 0x00};
  for (const auto& [type, text] : records) {
    out.insert(out.end(), {0x13, type, 0x00, static_cast<uint8_t>(text.size())});
    out.insert(out.end(), text.begin(), text.end());
  }
  return out;
}

TEST(SilvusRssiReport, DecodesTable) {
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
    SilvusRssiReport expected;  // rssi, rssi1, rssi2, snr, noise
  };
  // In the worked example, type 0x88 fills rssi1, 0x89 fills rssi2 and 0x8c the noise; rssi is the
  // smaller signal, 45, and snr is 45 - 20 = 25. With both signals at 950, rssi stays 0 while snr
  // is still 950 - 20 = 930. Split records of one type join as text, so "4" and "5" read as 45,
  // not as 4 or 5.
  const Case cases[] = {
      {"worked example", report_with({{0x88, "45"}, {0x89, "50"}, {0x8c, "20"}}), true, {45, 45, 50, 25, 20}},
      {"no signal records, SNR estimated",
       report_with({{0x8c, "20"}, {0x8d, "100"}, {0x8e, "151"}}),
       true,
       {0, 0, 0, 1, 20}},
      {"no signal records, negative noise", report_with({{0x8c, "-20"}}), true, {0, 0, 0, 20, -20}},
      {"not below 900",
       report_with({{0x88, "950"}, {0x89, "950"}, {0x8c, "20"}}),
       true,
       {0, 950, 950, 930, 20}},
      {"estimate below zero",
       report_with({{0x8c, "100"}, {0x8d, "10"}, {0x8e, "61"}}),
       true,
       {0, 0, 0, INT_MIN, 100}},
      {"estimate with equal values", report_with({{0x8c, "100"}}), true, {0, 0, 0, INT_MIN, 100}},
      {"blanks, sign and trailing text",
       report_with({{0x88, " +45dB"}, {0x89, "x50"}, {0x8c, "20"}}),
       true,
       {0, 45, 0, INT_MIN, 20}},
      {"records of a type are joined",
       report_with({{0x88, "4"}, {0x88, "5"}, {0x89, "50"}, {0x8c, "20"}}),
       true,
       {45, 45, 50, 25, 20}},
      {"values saturate",
       report_with({{0x88, "99999999999999"}, {0x89, "99999999999999"}, {0x8c, "-99999999999999"}}),
       true,
       {0, INT_MAX, INT_MAX, INT_MAX, INT_MIN}},
      {"wrong marker", report_with({{0x88, "45"}}, 0x90), false, {}},
      {"too short", Bytes{0x13}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sevens show whether the parser wrote a field: a decoded report must replace all five,
    // even with 0, and a rejected one must leave them as they were.
    SilvusRssiReport report{7, 7, 7, 7, 7};
    EXPECT_EQ(parse_rssi_report(c.data.data(), c.data.size(), report), c.ok);
    const SilvusRssiReport expected = c.ok ? c.expected : SilvusRssiReport{7, 7, 7, 7, 7};
    EXPECT_EQ(report.rssi, expected.rssi);
    EXPECT_EQ(report.rssi1, expected.rssi1);
    EXPECT_EQ(report.rssi2, expected.rssi2);
    EXPECT_EQ(report.snr, expected.snr);
    EXPECT_EQ(report.noise, expected.noise);
  }
}

// Records whose length runs past the datagram are cut at its end: nothing beyond it is read
// (a heap copy of exactly that size lets the address sanitizer see any overread).
TEST(SilvusRssiReport, RecordsPastTheEndAreCut) {
  struct Case {
    const char* name;
    Bytes data;
    int rssi1;
  };
  // The record starts right after the marker and claims 255 bytes, but only '4' and '5' follow, so
  // the value is 45.
  Bytes long_record{0x13, 0x91, 0x13, 0x88, 0x00, 0xff, '4', '5'};
  Bytes header_only{0x13, 0x91, 0x00, 0x13, 0x88, 0x00};
  Bytes type_only{0x13, 0x91, 0x00, 0x13, 0x88};
  // The payload of the record at offset 100 is a long run of sevens, which saturates to INT_MAX.
  Bytes full(kSilvusRssiBufferSize + 40, '7');
  full[0] = 0x13;
  full[1] = 0x91;
  full[100] = 0x13;
  full[101] = 0x88;
  full[103] = 0xff;
  const Case cases[] = {{"length past the end", long_record, 45},
                        {"no length byte", header_only, 0},
                        {"no room for the header", type_only, 0},
                        {"longer than the buffer", full, INT_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = std::make_unique<uint8_t[]>(c.data.size());
    std::memcpy(copy.get(), c.data.data(), c.data.size());
    SilvusRssiReport report;
    // A cut record does not make the report invalid: parsing still succeeds, and a record without
    // any text leaves rssi1 at 0.
    EXPECT_TRUE(parse_rssi_report(copy.get(), c.data.size(), report));
    EXPECT_EQ(report.rssi1, c.rssi1);
  }
}

}  // namespace
