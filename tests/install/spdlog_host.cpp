// A host built against an installed ostrel-core-ground that uses the system's spdlog itself: its
// own logger (its own sink, pattern and level debug) as spdlog's default logger. Across the
// Client's construction, register_logger, init with "loglevel": "error" and stop, the host's
// lines come out exactly as before and spdlog's state is as the host set it, while the
// library's lines reach the registered function (registered before the Client is constructed:
// the library's pattern, each line ending in "\r\n"). Exits 0 when all went as expected; prints
// what did not.
//   spdlog_host PAIRING_FILE_DIR

#include <ostrel/ostrel_client.h>
#include <ostrel/utility/logging.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "spdlog host: %s\n", what.c_str());
  ++failures;
}

void log_both(const std::string& what) {
  spdlog::debug("{}", what);
  spdlog::info("{}", what);
}

std::string both(const std::string& what) { return "host debug: " + what + "\nhost info: " + what + "\n"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::ostringstream host_text;
  auto host =
      std::make_shared<spdlog::logger>("host", std::make_shared<spdlog::sinks::ostream_sink_mt>(host_text));
  spdlog::set_default_logger(host);
  spdlog::set_pattern("host %l: %v");
  spdlog::set_level(spdlog::level::debug);

  std::mutex mutex;
  std::vector<std::string> library_lines;
  log_both("before");
  utility::logging::register_logger(
      [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        library_lines.push_back(line);
      },
      [] {});
  {
    ostrel::Client client;
    log_both("constructed");
    const std::string configuration = std::string(R"({"machine_name": "spdlog-host", "loglevel": "error",)") +
                                      R"("configuration_file": ")" + argv[1] + R"(/pairing-ostrel.json",)" +
                                      R"("drivers": [{"type": "Generic", "name": "loopback", "ip": "lo"},)" +
                                      R"({"type": "Nope"}]})";
    check(client.init(configuration), "init failed");
    log_both("running");
    client.stop();
    log_both("stopped");
  }
  bool refused = false;
  try {
    utility::logging::register_logger([](const std::string&) {}, [] {});
  } catch (const spdlog::spdlog_ex&) {
    refused = true;
  }
  check(refused, "a second register_logger did not throw spdlog::spdlog_ex");
  log_both("after");

  const std::string expected =
      both("before") + both("constructed") + both("running") + both("stopped") + both("after");
  check(host_text.str() == expected, "the host's lines changed:\n" + host_text.str());
  check(spdlog::default_logger() == host, "spdlog's default logger is no longer the host's");
  check(host->level() == spdlog::level::debug && spdlog::get_level() == spdlog::level::debug,
        "the host's level changed");
  check(spdlog::get("custom_logger") == nullptr, "the library's logger is in spdlog's registry");
  std::ostringstream later_text;
  auto later =
      std::make_shared<spdlog::logger>("later", std::make_shared<spdlog::sinks::ostream_sink_mt>(later_text));
  spdlog::initialize_logger(later);
  later->debug("later");
  check(later_text.str() == "host debug: later\n", "a new host logger writes \"" + later_text.str() + "\"");

  std::lock_guard<std::mutex> lock(mutex);
  int nope = 0;
  for (const auto& line : library_lines) {
    if (line.find("Error adding driver Nope") != std::string::npos) ++nope;
    check(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0,
          "a library line without \\r\\n: " + line);
    check(line.find("] [   info] [") == std::string::npos,
          "an info line at \"loglevel\": \"error\": " + line);
  }
  check(nope == 1, "the library's error line did not reach the registered function");
  if (failures != 0) return 1;
  std::printf("spdlog host: its own logger, pattern and level kept across the library's life\n");
  return 0;
}
