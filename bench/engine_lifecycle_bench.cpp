// Start-up and shut-down of a ground: init of the master with 10 drivers of seven types, and the
// stop() that follows it (every driver thread, the link, the state machine and supervision
// joined). Run as root, the benchmark moves into a network namespace of its own with only lo up,
// so the radio drivers' discovery and pings reach nothing outside.

#include <benchmark/benchmark.h>
#include <json/value.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "json_conv.h"
#include "ostrel_master.h"
#include "utility/logging.h"

namespace {

// The program isolates itself first, then times OstrelMaster from init to the end of stop() for a
// chosen set of drivers. main runs no benchmark unless the namespace is ready. Each benchmark run
// takes all or one of the entries in ten_drivers, turns them into one configuration string and
// gives that string to a fresh master in every iteration. The two phases are timed by hand, so
// they can be reported both as a sum and apart.
bool enter_private_netns() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    // A new network namespace starts with lo down. The flags were read first, so setting these two
    // bits keeps the others as they were.
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

Json::Value entry(const std::string& type, const std::string& name, const std::string& ip) {
  Json::Value driver(Json::objectValue);
  driver["type"] = type;
  driver["name"] = name;
  driver["ip"] = ip;
  return driver;
}

// The list is built once, on the first call. Its order matters: the benchmark's arguments are
// indexes into it, so an entry inserted or moved changes which driver each argument selects.
const Json::Value& ten_drivers() {
  static const Json::Value drivers = [] {
    Json::Value list(Json::arrayValue);
    list.append(entry("Generic", "g1", "lo"));
    list.append(entry("Generic", "g2", "lo"));
    list.append(entry("Generic", "g3", "lo"));
    list.append(entry("Herelink", "h", "lo"));
    list.append(entry("USB-C", "u", "lo"));
    list.append(entry("WIFI", "w", "lo"));
    list.append(entry("Siyi", "s", "127.0.0.1"));
    list.append(entry("Microhard", "m1", "192.168.168.1"));
    list.append(entry("Microhard", "m2", "192.168.168.2"));
    list.append(entry("Silvus", "v", "127.0.0.1"));
    return list;
  }();
  return drivers;
}

std::string config_with(const std::string& pairing_file, const Json::Value& drivers) {
  Json::Value config(Json::objectValue);
  config["machine_name"] = "gcs";
  config["configuration_file"] = pairing_file;
  config["loglevel"] = "warning";
  config["drivers"] = drivers;
  return json::to_string(config, false);
}

// range(0) < 0: all ten drivers; otherwise only the driver of that index in the list.
void BM_InitAndStop(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / "ostrel-lifecycle-bench";
  std::filesystem::create_directories(dir);
  // A copy, so narrowing it to one driver leaves the shared list whole for later runs.
  Json::Value drivers = ten_drivers();
  if (state.range(0) >= 0) {
    Json::Value one(Json::arrayValue);
    one.append(drivers[static_cast<Json::ArrayIndex>(state.range(0))]);
    drivers = one;
  }
  // Read after the narrowing, so drivers[0] is the selected driver: argument 6 gives the label
  // Siyi.
  state.SetLabel(state.range(0) < 0 ? "10 drivers" : drivers[0]["type"].asString());
  const std::string config = config_with(dir + "/pairing-ostrel.json", drivers);
  double init_total = 0, stop_total = 0, stop_max = 0;
  for (auto _ : state) {
    OstrelMaster master;
    const auto t0 = std::chrono::steady_clock::now();
    if (!master.init(config)) {
      state.SkipWithError("init refused the configuration");
      break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    master.stop();
    const auto t2 = std::chrono::steady_clock::now();
    const double init_s = std::chrono::duration<double>(t1 - t0).count();
    const double stop_s = std::chrono::duration<double>(t2 - t1).count();
    // With manual time only this value counts, which leaves out the master's construction and
    // destruction.
    state.SetIterationTime(init_s + stop_s);
    init_total += init_s;
    stop_total += stop_s;
    // The mean hides a single slow stop: four of 10 ms and one of 60 ms average 20 ms, while the
    // maximum shows 60.
    stop_max = std::max(stop_max, stop_s);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["init_ms"] = n > 0 ? 1000 * init_total / n : 0;
  state.counters["stop_ms"] = n > 0 ? 1000 * stop_total / n : 0;
  state.counters["stop_max_ms"] = 1000 * stop_max;
  // The error_code overload keeps a failed removal from throwing after the results are in.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
// Arguments 1, 2 and 8 are left out because they repeat the Generic and Microhard types already
// covered by 0 and 7.
BENCHMARK(BM_InitAndStop)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Arg(-1)
    ->Arg(0)
    ->Arg(3)
    ->Arg(4)
    ->Arg(5)
    ->Arg(6)
    ->Arg(7)
    ->Arg(9);

}  // namespace

// The namespace is entered before anything else because unshare moves only the calling thread;
// threads started later inherit it. Without root the exit code is still 0, so a caller sees a
// skipped run, not a failed one.
int main(int argc, char** argv) {
  if (!enter_private_netns()) {
    std::fprintf(stderr, "engine_lifecycle_bench: needs root for a private network namespace; not run\n");
    return 0;
  }
  utility::logging::set_log_level(utility::logging::LogLevel::WARNING);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
