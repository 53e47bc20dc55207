// What a vehicle may call itself: 1 to 128 bytes of UTF-8 text without control or format
// characters, not blank and without white space at either end. A vehicle that advertises under
// any other name (too long, joined from datagram pieces, with control or format characters,
// invalid UTF-8, blanks) is neither listed nor paired and writes a line or so a second; one with
// a plain 128-byte name pairs as any other.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "e2e/vehicle_fixture.h"
#include "support/bytes.h"

namespace e2e {
namespace {

using ostrel_test::file_text;
using ostrel_test::hex_of;
using ostrel_test::lines_of;

struct NameCase {
  const char* what;
  std::string name;
  bool sound;
  int piece_size = 0;  // > 0: the vehicle sends its messages in pieces of this size
};

TEST(VehicleNamesE2E, OnlySoundNamesAreListedAndPaired) {
  OSTREL_REQUIRE_NETNS();
  LogCapture::instance().clear();
  TempDir dir;
  Recorder recorder;
  TestMaster master;
  recorder.attach(master);
  ASSERT_TRUE(master.init(ground_config(dir, array_of({generic_driver()}))));

  std::string multibyte;
  while (multibyte.size() < 128) multibyte += "\xC3\xA9";  // é, 64 times
  const std::vector<NameCase> cases = {
      {"128 bytes of plain text", std::string(120, 'p') + "-128byte", true},
      {"128 bytes of two-byte characters", multibyte, true},
      {"200 bytes", std::string(200, 'l'), false},
      {"60 KB, joined from pieces", std::string(60 * 1024, 'h'), false, 8000},
      {"ESC", "veh\x1B[31mred", false},
      {"BEL", "veh\x07", false},
      {"CR", "veh\rcr", false},
      {"NUL", std::string("veh\0nul", 7), false},
      {"newline", "veh\nnewline", false},
      {"DEL", "veh\x7F", false},
      {"a C1 control (NEL)", "veh\xC2\x85", false},
      {"invalid UTF-8", "veh\xFF\xFE", false},
      {"an overlong form", "veh\xC0\xAF", false},
      // Names that look like another, or turn a log line around.
      {"a zero-width space after a sound name", "veh1\xE2\x80\x8B", false},
      {"a right-to-left override",
       "veh\xE2\x80\xAE"
       "2",
       false},
      {"a byte order mark", "\xEF\xBB\xBFveh3", false},
      {"one blank", " ", false},
      {"three blanks", "   ", false},
      {"a leading blank", " veh4", false},
      {"a trailing blank", "veh5 ", false},
  };
  std::vector<std::unique_ptr<Vehicle>> vehicles;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string ip = "127.0.0." + std::to_string(20 + i);
    std::vector<std::string> args = {"--name-hex", hex_of(cases[i].name)};
    if (cases[i].piece_size > 0) {
      args.push_back("--piece-size");
      args.push_back(std::to_string(cases[i].piece_size));
    }
    vehicles.push_back(std::make_unique<Vehicle>(dir, "vehicle" + std::to_string(i),
                                                 std::vector<LinkSpec>{{1, ip, "Generic", "127.0.0.1", ""}}, args));
    ASSERT_TRUE(vehicles.back()->ready) << cases[i].what << ": " << vehicles.back()->peer->describe();
  }
  const auto start = Clock::now();

  // The sound names pair (status 6), and by then every vehicle has advertised a few times.
  for (const auto& c : cases) {
    if (!c.sound) continue;
    EXPECT_TRUE(recorder.wait_status(6, c.name, 15s)) << c.what;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].sound) continue;
    const std::string refusal = "Refused broadcast message from 127.0.0." + std::to_string(20 + i) + ":29360";
    EXPECT_TRUE(recorder.wait([&] { return LogCapture::instance().text().find(refusal) != std::string::npos; }, 5s))
        << cases[i].what << ": no refusal line";
  }
  std::this_thread::sleep_for(2s);  // more advertisements of the unsound names
  const double seconds = seconds_between(start, Clock::now());

  const auto listed = master.get_pairing_list();
  const auto paired = master.get_paired_list();
  const std::string file = file_text(dir.file("pairing-ostrel.json"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto& name = cases[i].name;
    const bool is_listed = std::find(listed.begin(), listed.end(), name) != listed.end();
    const bool is_paired = std::find(paired.begin(), paired.end(), name) != paired.end();
    EXPECT_EQ(is_paired, cases[i].sound);
    if (cases[i].sound) continue;
    EXPECT_FALSE(is_listed);
    vehicles[i]->drain(10ms);
    EXPECT_EQ(vehicles[i]->count_rx("connect"), 0u) << "a connect request went to it";
    // Its refusals: about one a second (it advertises once a second), none of them long.
    std::size_t lines = 0;
    const std::string source = "127.0.0." + std::to_string(20 + i) + ":";
    for (const auto& line : lines_of(LogCapture::instance().text()))
      if (line.find(source) != std::string::npos) ++lines;
    EXPECT_LE(lines, static_cast<std::size_t>(2 * seconds + 4)) << "lines about " << source;
  }
  EXPECT_LT(file.size(), 4096u) << "the pairing file holds more than the two sound vehicles";
  for (const auto& line : lines_of(LogCapture::instance().text()))
    EXPECT_LE(line.size(), 1024u) << line.substr(0, 200);
  std::printf("[ figure ] %zu log bytes in %.1f s with %zu vehicles advertising\n",
              LogCapture::instance().text().size(), seconds, cases.size());
}

}  // namespace
}  // namespace e2e
