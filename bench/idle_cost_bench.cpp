// What a ground costs while nothing happens: one driver of each address-watching type (Generic,
// Herelink, USB-C, WIFI), each on an interface of its own with a real address, and one vehicle
// connected over all four links, asking for status every second on each. The process CPU
// (getrusage) over a window of wall time is set against a baseline taken in the same run: the
// same vehicle answered by a bare UDP responder instead of the library. Figures only; nothing is
// asserted.
//
// Needs root: the program moves into a network namespace of its own, gives it four veth
// interfaces and puts their other ends in a second namespace, where the simulated vehicle
// (tests/sim/vehicle_sim.py, a separate process, so its CPU is not counted) runs. Both namespaces
// end with the program.
//
//   idle_cost_bench [--seconds N] [--baseline-seconds N] [--no-baseline] [--sim-dir DIR] [--python PATH]

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <json/value.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json_conv.h"
#include "ostrel_client.h"
#include "ostrel_master.h"
#include "utility/logging.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t kGroundPort = 29350;
constexpr const char* kVehicleName = "veh1";

// One link: the ground's interface (in our namespace) and the vehicle's end (in the vehicle's).
struct LinkPlan {
  unsigned id;        // the vehicle's link id
  std::string type;   // driver type
  std::string match;  // the driver's "ip" setting
  std::string ground_if;
  std::string ground_ip;
  std::string vehicle_if;
  std::string vehicle_ip;
};

// Each match is the type's own default: a name prefix for Generic, an address or subnet prefix
// for the others.
const std::vector<LinkPlan>& links() {
  static const std::vector<LinkPlan> plan = {
      {1, "Generic", "tun", "tun0", "10.99.0.1", "veh-tun", "10.99.0.2"},
      {2, "Herelink", "192.168.144.11", "hl0", "192.168.144.10", "veh-hl", "192.168.144.11"},
      {3, "USB-C", "10.41.1", "usb0", "10.41.1.1", "veh-usb", "10.41.1.2"},
      {4, "WIFI", "10.41.0", "wlan0", "10.41.0.1", "veh-wlan", "10.41.0.2"},
  };
  return plan;
}

struct Options {
  double seconds = 60;
  double baseline_seconds = -1;  // < 0: the same as seconds
  bool baseline = true;
  std::string sim_dir;
  std::string python = "/usr/bin/python3";
};

std::string default_sim_dir() {
  // This file is bench/idle_cost_bench.cpp; the simulators are in tests/sim beside bench/.
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "sim").string();
}

std::optional<double> parse_seconds(const std::string& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !(value > 0) || value > 86400)
    return std::nullopt;
  return value;
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if ((arg == "--seconds" || arg == "--baseline-seconds") && has_value) {
      const auto value = parse_seconds(argv[++i]);
      if (!value) return false;
      (arg == "--seconds" ? options.seconds : options.baseline_seconds) = *value;
    } else if (arg == "--no-baseline") {
      options.baseline = false;
    } else if (arg == "--sim-dir" && has_value) {
      options.sim_dir = argv[++i];
    } else if (arg == "--python" && has_value) {
      options.python = argv[++i];
    } else {
      return false;
    }
  }
  if (options.baseline_seconds < 0) options.baseline_seconds = options.seconds;
  if (options.sim_dir.empty()) options.sim_dir = default_sim_dir();
  return true;
}

// --- processes ---------------------------------------------------------------------------------

// Starts argv without a shell; stdout to out_fd when >= 0. The child dies with this thread.
pid_t spawn(const std::vector<std::string>& argv, int out_fd = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls until exec: the parent may run threads.
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
  if (out_fd >= 0) ::dup2(out_fd, STDOUT_FILENO);
  // A full path needs no PATH search (which may allocate) in a child of a threaded parent.
  if (std::strchr(args[0], '/') != nullptr)
    ::execv(args[0], args.data());
  else
    ::execvp(args[0], args.data());
  ::_exit(127);
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool run(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv);
  if (pid < 0 || wait_exit(pid) != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    std::fprintf(stderr, "idle_cost_bench: failed: %s\n", line.c_str());
    return false;
  }
  return true;
}

// SIGTERM to the process group, then SIGKILL after a grace period; reaps it.
void stop_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  const auto deadline = Clock::now() + 3s;
  int status = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(-pid, SIGKILL);
  wait_exit(pid);
}

// --- namespaces --------------------------------------------------------------------------------

// A child that only holds the vehicle's network namespace; it ends with this process.
class VehicleNamespace {
 public:
  VehicleNamespace() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const char ok = (::getppid() == parent && ::unshare(CLONE_NEWNET) == 0) ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1 || ok != 'y') ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 'n';
    if (pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y') ok_ = true;
    ::close(ready[0]);
  }
  ~VehicleNamespace() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_exit(pid_);
    }
  }
  VehicleNamespace(const VehicleNamespace&) = delete;
  VehicleNamespace& operator=(const VehicleNamespace&) = delete;

  bool ok() const { return ok_; }
  std::string pid_text() const { return std::to_string(pid_); }
  // argv run inside the namespace.
  std::vector<std::string> inside(std::vector<std::string> argv) const {
    std::vector<std::string> full = {"/usr/bin/nsenter", "-t", pid_text(), "-n", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

bool set_up_network(const VehicleNamespace& vehicle_ns) {
  if (!run({"ip", "link", "set", "lo", "up"})) return false;
  if (!run(vehicle_ns.inside({"ip", "link", "set", "lo", "up"}))) return false;
  for (const auto& link : links()) {
    if (!run({"ip", "link", "add", link.ground_if, "type", "veth", "peer", "name", link.vehicle_if, "netns",
              vehicle_ns.pid_text()}) ||
        !run({"ip", "address", "add", link.ground_ip + "/24", "dev", link.ground_if}) ||
        !run({"ip", "link", "set", link.ground_if, "up"}) ||
        !run(vehicle_ns.inside({"ip", "address", "add", link.vehicle_ip + "/24", "dev", link.vehicle_if})) ||
        !run(vehicle_ns.inside({"ip", "link", "set", link.vehicle_if, "up"})))
      return false;
  }
  return true;
}

// --- the vehicle -------------------------------------------------------------------------------

class Vehicle {
 public:
  Vehicle(const Options& options, const VehicleNamespace& vehicle_ns, const std::string& log_path)
      : log_path_(log_path) {
    const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return;
    std::vector<std::string> argv = {options.python, options.sim_dir + "/vehicle_sim.py", "--name",
                                     kVehicleName};
    for (const auto& link : links()) {
      argv.push_back("--link");
      argv.push_back("id=" + std::to_string(link.id) + ",ip=" + link.vehicle_ip +
                     ",ground=" + link.ground_ip + ",type=" + link.type);
    }
    pid_ = spawn(vehicle_ns.inside(argv), out);
    ::close(out);
  }
  ~Vehicle() { stop_process(pid_); }
  Vehicle(const Vehicle&) = delete;
  Vehicle& operator=(const Vehicle&) = delete;

  // Waits for the simulator's "ready" line (start-up only: it polls the log file).
  bool wait_ready(std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && pid_ > 0) {
      std::ifstream in(log_path_);
      std::string line;
      while (std::getline(in, line))
        if (line.rfind("ready", 0) == 0) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::uintmax_t log_size() const {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(log_path_, ignored);
    return ignored ? 0 : size;
  }

  // Status answers the vehicle received per link, from the log from offset on.
  std::map<unsigned, unsigned> status_answers_since(std::uintmax_t offset) const {
    std::map<unsigned, unsigned> counts;
    std::ifstream in(log_path_);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string line;
    while (std::getline(in, line)) {
      const auto parsed = json::parse(line);
      if (!parsed || !parsed->isObject()) continue;
      const Json::Value& msg = (*parsed)["msg"];
      if ((*parsed)["event"] == "rx" && (*parsed)["link"].isUInt() && msg.isObject() &&
          msg["response"] == "status")
        ++counts[(*parsed)["link"].asUInt()];
    }
    return counts;
  }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
};

// --- measuring ---------------------------------------------------------------------------------

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string read_small_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ThreadCpu {
  std::string name;
  double seconds;
};

// CPU per thread of this process: run time in ns from schedstat where the kernel has it, else
// utime + stime from stat (clock ticks).
std::map<int, ThreadCpu> thread_cpu() {
  std::map<int, ThreadCpu> threads;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return threads;
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  while (const dirent* entry = ::readdir(dir)) {
    int tid = 0;
    const char* name = entry->d_name;
    const auto [end, error] = std::from_chars(name, name + std::strlen(name), tid);
    if (error != std::errc() || *end != '\0') continue;
    const std::string base = std::string("/proc/self/task/") + name;
    std::string comm = read_small_file(base + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    double seconds = -1;
    const std::string schedstat = read_small_file(base + "/schedstat");
    unsigned long long ns = 0;
    if (std::from_chars(schedstat.data(), schedstat.data() + schedstat.size(), ns).ec == std::errc())
      seconds = static_cast<double>(ns) / 1e9;
    if (seconds < 0) {
      // Fields after the name in parentheses: state is field 3, utime 14, stime 15.
      const std::string stat = read_small_file(base + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string field;
      unsigned long long utime = 0, stime = 0;
      for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index == 14) std::from_chars(field.data(), field.data() + field.size(), utime);
        if (index == 15) std::from_chars(field.data(), field.data() + field.size(), stime);
      }
      seconds = static_cast<double>(utime + stime) * tick;
    }
    threads[tid] = {comm, seconds};
  }
  ::closedir(dir);
  return threads;
}

std::string load_average() {
  std::string text = read_small_file("/proc/loadavg");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

struct Window {
  double cpu = 0;
  double wall = 0;
  double percent() const { return wall > 0 ? 100.0 * cpu / wall : 0; }
  std::vector<std::pair<int, ThreadCpu>> threads;  // CPU within the window, most first
  std::string load_before, load_after;
};

Window measure(double seconds) {
  Window window;
  window.load_before = load_average();
  const auto threads_before = thread_cpu();
  const double cpu_before = process_cpu_seconds();
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu_after = process_cpu_seconds();
  const auto wall_after = Clock::now();
  const auto threads_after = thread_cpu();
  window.load_after = load_average();
  window.cpu = cpu_after - cpu_before;
  window.wall = std::chrono::duration<double>(wall_after - wall_before).count();
  for (const auto& [tid, after] : threads_after) {
    const auto before = threads_before.find(tid);
    const double base = before == threads_before.end() ? 0 : before->second.seconds;
    window.threads.push_back({tid, {after.name, after.seconds - base}});
  }
  std::sort(window.threads.begin(), window.threads.end(),
            [](const auto& a, const auto& b) { return a.second.seconds > b.second.seconds; });
  return window;
}

void print_window(const char* label, const Window& window, const std::map<unsigned, unsigned>& answers) {
  std::printf("%s: %.3f s CPU over %.1f s wall = %.3f %% of a core (load %s -> %s)\n", label, window.cpu,
              window.wall, window.percent(), window.load_before.c_str(), window.load_after.c_str());
  std::printf("  status answers the vehicle received per link:");
  for (const auto& link : links()) {
    const auto found = answers.find(link.id);
    std::printf(" %s=%u", link.type.c_str(), found == answers.end() ? 0u : found->second);
  }
  std::printf("\n  per thread (tid name: CPU ms, %% of a core):\n");
  for (const auto& [tid, thread] : window.threads)
    std::printf("    %6d %-15s %9.2f ms %7.3f %%\n", tid, thread.name.c_str(), 1000 * thread.seconds,
                window.wall > 0 ? 100 * thread.seconds / window.wall : 0);
}

// --- the baseline: a bare UDP responder on the ground port -------------------------------------

// Answers every datagram with a fixed status response, so the vehicle sees its links as up and
// keeps its one status request per second per link going, as with the library.
class BareResponder {
 public:
  BareResponder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kGroundPort);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::fprintf(stderr, "idle_cost_bench: cannot bind the responder: %s\n", std::strerror(errno));
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~BareResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  BareResponder(const BareResponder&) = delete;
  BareResponder& operator=(const BareResponder&) = delete;

  bool ok() const { return thread_.joinable(); }

  // Waits until status requests have come from every link's address.
  bool wait_all_links(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return seen_.wait_for(lock, timeout, [this] { return status_sources_.size() >= links().size(); });
  }

 private:
  void serve() {
    ::pthread_setname_np(::pthread_self(), "BareResponder");
    const std::string answer =
        std::string(R"({"response":"status","machine_name":"gcs","drivers":[]})") + '\0';
    char buffer[65536];
    while (!stop_) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 200) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buffer, sizeof buffer - 1, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      if (n <= 0) continue;
      ::sendto(fd_, answer.data(), answer.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from),
               from_size);
      buffer[n] = '\0';
      if (std::strstr(buffer, R"("request":"status")") != nullptr) {
        bool added = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          added = status_sources_.insert(from.sin_addr.s_addr).second;
        }
        if (added) seen_.notify_all();
      }
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable seen_;
  std::set<in_addr_t> status_sources_;
};

// --- the library -------------------------------------------------------------------------------

class StatusWatch {
 public:
  void on_status(const ConnectionStatus& status) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.insert({status.status, status.name});
    }
    changed_.notify_all();
  }
  bool wait(int status, const std::string& name, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return seen_.count({status, name}) > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::pair<int, std::string>> seen_;
};

std::string ground_config(const std::string& pairing_file) {
  Json::Value drivers(Json::arrayValue);
  for (const auto& link : links()) {
    Json::Value driver(Json::objectValue);
    driver["type"] = link.type;
    driver["name"] = link.ground_if;
    driver["ip"] = link.match;
    driver["autopair"] = true;
    drivers.append(driver);
  }
  Json::Value config(Json::objectValue);
  config["machine_name"] = "gcs";
  config["configuration_file"] = pairing_file;
  config["loglevel"] = "warning";  // the measure is of the library, not of its info lines
  config["drivers"] = drivers;
  return json::to_string(config, false);
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/ostrel-idle-XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) path = made;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

int fail(const char* what) {
  std::fprintf(stderr, "idle_cost_bench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(
        stderr,
        "usage: idle_cost_bench [--seconds N] [--baseline-seconds N] [--no-baseline] [--sim-dir DIR] "
        "[--python PATH]\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "idle_cost_bench: needs root for private network namespaces; not run\n");
    return 0;
  }
  if (!std::filesystem::exists(options.sim_dir + "/vehicle_sim.py")) return fail("vehicle_sim.py not found");
  // Before any thread: the namespace of a process is its threads' only if they start after this.
  if (::unshare(CLONE_NEWNET) != 0) return fail("cannot make a network namespace");
  VehicleNamespace vehicle_ns;
  if (!vehicle_ns.ok()) return fail("cannot make the vehicle's network namespace");
  if (!set_up_network(vehicle_ns)) return fail("cannot set up the interfaces");
  TempDir dir;
  if (dir.path.empty()) return fail("cannot make a temporary folder");
  utility::logging::set_log_level(utility::logging::LogLevel::WARNING);

  std::printf("idle cost: %zu address-watching drivers, one vehicle over %zu links; %u CPUs\n",
              links().size(), links().size(), std::thread::hardware_concurrency());

  std::optional<Window> baseline;
  std::map<unsigned, unsigned> baseline_answers;
  if (options.baseline) {
    BareResponder responder;
    if (!responder.ok()) return fail("the bare responder did not start");
    Vehicle vehicle(options, vehicle_ns, dir.path + "/vehicle-baseline.log");
    if (!vehicle.wait_ready(10s)) return fail("the vehicle simulator did not start (baseline)");
    if (!responder.wait_all_links(20s))
      return fail("the vehicle did not ask for status on every link (baseline)");
    std::this_thread::sleep_for(2s);  // past the start-up
    const auto offset = vehicle.log_size();
    baseline = measure(options.baseline_seconds);
    baseline_answers = vehicle.status_answers_since(offset);
  }

  Window library;
  std::map<unsigned, unsigned> library_answers;
  {
    StatusWatch watch;
    OstrelMaster master;
    master.register_status_callback([&watch](ConnectionStatus status) { watch.on_status(status); });
    if (!master.init(ground_config(dir.path + "/pairing-ostrel.json")))
      return fail("init refused the configuration");
    for (std::size_t id = 1; id <= links().size(); ++id)
      if (!watch.wait(101, std::to_string(id), 10s)) {
        master.stop();
        return fail("a driver did not report its link up");
      }
    Vehicle vehicle(options, vehicle_ns, dir.path + "/vehicle-library.log");
    const bool ready = vehicle.wait_ready(10s);
    const bool connected = ready && watch.wait(6, kVehicleName, 30s);
    if (!connected) {
      master.stop();
      return fail(ready ? "the vehicle did not connect" : "the vehicle simulator did not start");
    }
    std::this_thread::sleep_for(3s);  // past pairing and the first status round on every link
    const auto offset = vehicle.log_size();
    library = measure(options.seconds);
    library_answers = vehicle.status_answers_since(offset);
    master.stop();
  }

  if (baseline) print_window("baseline (bare UDP responder, same vehicle)", *baseline, baseline_answers);
  print_window("library (4 address-watching drivers, vehicle connected)", library, library_answers);
  if (baseline)
    std::printf("difference: %.3f %% of a core (the project's limit for idle cost: 0.5 %%)\n",
                library.percent() - baseline->percent());
  else
    std::printf("the project's limit for idle cost: 0.5 %% of a core\n");
  return 0;
}
