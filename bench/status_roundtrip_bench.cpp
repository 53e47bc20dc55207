// Status requests answered per second by one ground with 1, 10 and 100 vehicles on loopback,
// plain and encrypted, with the median and 99th percentile round trip; and the same datagram
// through a minimal UDP echo in the same run, the ratio to beat. Beside the wall-clock figures,
// each run reports the CPU the serving side spent per request (the process's CPU less the
// client thread's): the client is the same for both, so that ratio is the ground's own cost.
// The paced runs give the ground's CPU per vehicle per second when every vehicle asks once a
// second, as in the field, beside the echo at the same rhythm. The message-work run is what any
// server of the protocol spends per request without the network; echo plus message work is the
// floor of the ground's CPU per request. Last, connect_to to status 6 and silence to status 7.
//
// The vehicles' requests are built once and their answers only counted (the first round of each
// run is checked in full), so the client costs about what the echo's client costs.
//
// The vehicles live in this process, each with its own address (127.0.1.N:29360). They are
// paired through a pairing file written before init (one record per vehicle, autoconnect on),
// answer the ground's connect requests, then ask for status. Run as root, the benchmark moves
// into a network namespace of its own first, so it binds no port of the machine.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <json/value.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "aes_cipher.h"
#include "json_conv.h"
#include "ostrel_client.h"
#include "ostrel_master.h"
#include "utility/logging.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kGroundPort = 29350;
constexpr uint16_t kVehiclePort = 29360;
constexpr uint16_t kEchoPort = 29351;
const std::string kKey = "bench-link-key";

bool enter_private_netns() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

sockaddr_in address(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

int bound_socket(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int buffer = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  const sockaddr_in a = address(ip, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind " + ip + ":" + std::to_string(port));
  }
  return fd;
}

double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

double thread_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// CPU of the whole process and of the calling (client) thread over a run; the difference is the
// serving side's.
class CpuSplit {
 public:
  CpuSplit() : process(process_cpu_us()), client(thread_cpu_us()) {}
  double server_us() const { return (process_cpu_us() - process) - (thread_cpu_us() - client); }
  double client_us() const { return thread_cpu_us() - client; }

 private:
  double process, client;
};

// CPU microseconds of each thread of this process by name (/proc/self/task/*/stat), for
// OSTREL_BENCH_THREADS=1 runs that show where the serving side's time goes.
std::map<std::string, double> thread_cpu_table() {
  std::map<std::string, double> table;
  const double tick_us = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    table[line.substr(open + 1, close - open - 1) + "/" + task.path().filename().string()] +=
        (utime + stime) * tick_us;
  }
  return table;
}

void print_thread_cpu(const char* title, const std::map<std::string, double>& before, double seconds) {
  if (std::getenv("OSTREL_BENCH_THREADS") == nullptr) return;
  std::fprintf(stderr, "%s: CPU per thread over %.1f s\n", title, seconds);
  for (const auto& [name, us] : thread_cpu_table()) {
    const auto found = before.find(name);
    const double spent = us - (found == before.end() ? 0.0 : found->second);
    std::fprintf(stderr, "  %-28s %9.1f ms\n", name.c_str(), spent / 1e3);
  }
}

// The field's rhythm: each socket sends its request once, the sends evenly spread over one
// second; answers are drained as they come.
struct Pace {
  std::size_t asked = 0, received = 0;
  void second(const std::vector<int>& sockets, const std::vector<const std::string*>& requests,
              const sockaddr_in& target) {
    const auto start = Clock::now();
    const auto step = std::chrono::microseconds(1000000 / static_cast<int64_t>(sockets.size()));
    std::vector<pollfd> fds;
    for (std::size_t i = 0; i <= sockets.size(); ++i) {
      const auto due = start + step * static_cast<int64_t>(i);
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        fds.clear();
        for (int fd : sockets) fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, left))) > 0) {
          char buffer[10000];
          for (const auto& polled : fds)
            if (polled.revents & POLLIN)
              while (::recv(polled.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++received;
        }
        if (Clock::now() >= due) break;
      }
      if (i == sockets.size()) break;
      ::sendto(sockets[i], requests[i]->data(), requests[i]->size(), 0,
               reinterpret_cast<const sockaddr*>(&target), sizeof target);
      ++asked;
    }
  }
};

// The wire form of a message: text (encrypted when on) and one NUL.
struct Wire {
  bool encrypted = false;
  AesCipher cipher;
  explicit Wire(bool on) : encrypted(on) {
    if (on) cipher.set_key(kKey);
  }
  std::string pack(const Json::Value& message) {
    std::string text = json::to_string(message, false);
    if (encrypted) text = cipher.encrypt(text);
    return text + std::string(1, '\0');
  }
  std::optional<Json::Value> unpack(const char* data, std::size_t size) {
    std::string text(data, strnlen(data, size));
    if (encrypted) text = cipher.decrypt(text);
    return json::parse(text);
  }
};

// N vehicles and the ground that serves them.
class Swarm {
 public:
  Swarm(int count, bool encrypted) : wire(encrypted), dir(make_dir()) {
    for (int i = 1; i <= count; ++i) {
      Vehicle v;
      v.name = "veh" + std::to_string(i);
      v.ip = "127.0.1." + std::to_string(i);
      v.id = static_cast<unsigned>(i);
      v.fd = bound_socket(v.ip, kVehiclePort);
      vehicles.push_back(v);
    }
    write_pairing_file(encrypted);
    Json::Value config(Json::objectValue);
    config["machine_name"] = "gcs";
    config["configuration_file"] = dir + "/pairing-ostrel.json";
    config["loglevel"] = "off";
    config["aes_encryption"] = encrypted;
    config["encryption_key"] = kKey;
    Json::Value driver(Json::objectValue);
    driver["type"] = "Generic";
    driver["name"] = "lo-link";
    driver["ip"] = "lo";
    driver["mavlink"] = false;
    config["drivers"].append(driver);
    master.register_status_callback([this](ConnectionStatus status) {
      std::lock_guard<std::mutex> lock(status_mutex);
      statuses.push_back({status.status, status.name, Clock::now()});
      status_changed.notify_all();
    });
    if (!master.init(json::to_string(config, false))) throw std::runtime_error("the ground did not start");
    connect_all();
    build_requests();
  }

  ~Swarm() {
    master.stop();
    for (auto& v : vehicles) ::close(v.fd);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // One round: every vehicle asks once; returns the round trips in microseconds. Each vehicle
  // has one request out at a time, so its answer is the next datagram on its socket.
  void round(std::vector<double>& rtts) {
    const auto ground = address("127.0.0.1", kGroundPort);
    std::vector<Clock::time_point> sent(vehicles.size());
    std::vector<bool> done(vehicles.size(), false);
    for (std::size_t i = 0; i < vehicles.size(); ++i) {
      const std::string& data = vehicles[i].request;
      sent[i] = Clock::now();
      ::sendto(vehicles[i].fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&ground),
               sizeof ground);
    }
    std::size_t answered = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    std::vector<pollfd> fds;
    while (answered < vehicles.size() && Clock::now() < deadline) {
      fds.clear();
      for (const auto& v : vehicles) fds.push_back({v.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
      char buffer[10000];
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        ssize_t n;
        while ((n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
          if (done[i]) continue;
          if (check_answers && !is_status_answer(buffer, static_cast<std::size_t>(n))) {
            ++unexpected;
            continue;
          }
          rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[i]).count());
          done[i] = true;
          ++answered;
        }
      }
    }
    check_answers = false;
    lost += vehicles.size() - answered;
  }

  void paced_second() {
    std::vector<int> fds;
    std::vector<const std::string*> requests;
    for (const auto& v : vehicles) {
      fds.push_back(v.fd);
      requests.push_back(&v.request);
    }
    pace.second(fds, requests, address("127.0.0.1", kGroundPort));
  }

  // Milliseconds from connect_to of the first vehicle, after a disconnect_from, to its status 6;
  // the vehicle answers the connect requests at once.
  double reconnect_ms() {
    const std::string& name = vehicles.front().name;
    master.disconnect_from(name);
    if (!wait_connected(name, false)) throw std::runtime_error(name + " did not disconnect");
    const auto mark = statuses_size();
    const auto start = Clock::now();
    master.connect_to(name);
    const auto deadline = start + std::chrono::seconds(30);
    while (!find_status(6, name, mark)) {
      if (Clock::now() > deadline) throw std::runtime_error(name + " did not reconnect");
      answer_connect_requests(5);
    }
    return std::chrono::duration<double, std::milli>(*find_status(6, name, mark) - start).count();
  }

  // Milliseconds from the first vehicle's last status request to its status 7, the vehicle
  // silent meanwhile; then it is connected again.
  double silence_ms() {
    const std::string& name = vehicles.front().name;
    const auto mark = statuses_size();
    std::vector<double> ignored;
    round(ignored);
    const auto last_request = Clock::now();
    std::unique_lock<std::mutex> lock(status_mutex);
    if (!status_changed.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return find_locked(7, name, mark).has_value(); }))
      throw std::runtime_error(name + " was never given up");
    const double ms =
        std::chrono::duration<double, std::milli>(*find_locked(7, name, mark) - last_request).count();
    lock.unlock();
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!master.is_connected(name)) {
      if (Clock::now() > deadline) throw std::runtime_error(name + " did not reconnect");
      answer_connect_requests(50);
    }
    return ms;
  }

  std::size_t size() const { return vehicles.size(); }
  std::size_t lost = 0;
  std::size_t unexpected = 0;
  Pace pace;

 private:
  struct Vehicle {
    std::string name, ip;
    unsigned id = 0;
    int fd = -1;
    std::string request;  // this vehicle's status request as sent
  };

  // A full check of one answer: decoded, a status answer, and its sequence number echoed.
  bool is_status_answer(const char* data, std::size_t size) {
    const auto message = wire.unpack(data, size);
    return message && (*message)["response"] == "status" && (*message)["seq"] == 1;
  }

  void build_requests() {
    for (auto& v : vehicles) {
      Json::Value request(Json::objectValue);
      request["request"] = "status";
      request["machine_name"] = v.name;
      request["remote_id"] = v.id;
      request["seq"] = 1;
      request["timestamp"] = 0;
      v.request = wire.pack(request);
    }
  }

  static std::string make_dir() {
    char pattern[] = "/tmp/ostrel-bench-XXXXXX";
    return ::mkdtemp(pattern);
  }

  void write_pairing_file(bool encrypted) {
    Json::Value records(Json::arrayValue);
    for (const auto& v : vehicles) {
      Json::Value record(Json::objectValue);
      record["machine_name"] = v.name;
      record["auto_connect"] = true;
      Json::Value entry(Json::objectValue);
      entry["type"] = "Generic";
      entry["local_ip"] = "127.0.0.1";
      entry["remote_ip"] = v.ip;
      record["drivers"].append(entry);
      records.append(record);
    }
    std::string text = records.toStyledString();
    if (encrypted) {
      AesCipher cipher;
      cipher.set_key(kKey);
      text = cipher.encrypt(text);
    }
    std::ofstream(dir + "/pairing-ostrel.json") << text;
  }

  template <typename F>
  void for_each_datagram(int timeout_ms, F&& handle) {
    std::vector<pollfd> fds;
    for (const auto& v : vehicles) fds.push_back({v.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
    char buffer[10000];
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (;;) {
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        if (auto message = wire.unpack(buffer, static_cast<std::size_t>(n))) handle(vehicles[i], *message);
      }
    }
  }

  // Answers connect requests until every vehicle is connected.
  void connect_all() {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (master.get_connected_list().size() < vehicles.size()) {
      if (Clock::now() > deadline) throw std::runtime_error("the vehicles did not all connect");
      answer_connect_requests(50);
    }
  }

  // Answers every connect request that arrives within timeout_ms; other datagrams are dropped.
  void answer_connect_requests(int timeout_ms) {
    for_each_datagram(timeout_ms, [&](Vehicle& v, const Json::Value& message) {
      if (message["request"] != "connect") return;
      Json::Value response(Json::objectValue);
      response["response"] = "connect";
      response["machine_name"] = v.name;
      for (const auto& entry : message["drivers"]) {
        Json::Value link(Json::objectValue);
        link["type"] = "Generic";
        link["local_id"] = entry["remote_id"];
        link["local_ip"] = entry["remote_ip"];
        link["remote_id"] = v.id;
        link["remote_ip"] = v.ip;
        response["drivers"].append(link);
      }
      const std::string data = wire.pack(response);
      const auto ground = address("127.0.0.1", kGroundPort);
      ::sendto(v.fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&ground), sizeof ground);
    });
  }

  bool wait_connected(const std::string& name, bool connected) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (master.is_connected(name) != connected)
      if (Clock::now() > deadline)
        return false;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

  struct Status {
    int code;
    std::string name;
    Clock::time_point at;
  };
  std::size_t statuses_size() {
    std::lock_guard<std::mutex> lock(status_mutex);
    return statuses.size();
  }
  // When the status was first reported at or after index from; the caller holds status_mutex.
  std::optional<Clock::time_point> find_locked(int code, const std::string& name, std::size_t from) {
    for (std::size_t i = from; i < statuses.size(); ++i)
      if (statuses[i].code == code && statuses[i].name == name) return statuses[i].at;
    return std::nullopt;
  }
  std::optional<Clock::time_point> find_status(int code, const std::string& name, std::size_t from) {
    std::lock_guard<std::mutex> lock(status_mutex);
    return find_locked(code, name, from);
  }

  std::mutex status_mutex;
  std::condition_variable status_changed;
  std::vector<Status> statuses;
  Wire wire;
  std::string dir;
  OstrelMaster master;
  std::vector<Vehicle> vehicles;
  bool check_answers = true;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t index =
      std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[index];
}

void report(benchmark::State& state, const std::vector<double>& rtts, std::size_t requests,
            const CpuSplit& cpu, const char* server_counter) {
  state.SetItemsProcessed(static_cast<int64_t>(requests));
  state.counters["rtt_median_us"] = percentile(rtts, 0.5);
  state.counters["rtt_p99_us"] = percentile(rtts, 0.99);
  if (requests > 0) {
    state.counters[server_counter] = cpu.server_us() / static_cast<double>(requests);
    state.counters["client_cpu_us"] = cpu.client_us() / static_cast<double>(requests);
  }
}

void BM_StatusRoundTrip(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool encrypted = state.range(1) != 0;
  Swarm swarm(count, encrypted);
  std::vector<double> rtts;
  std::size_t requests = 0;
  const CpuSplit cpu;
  for (auto _ : state) {
    swarm.round(rtts);
    requests += swarm.size();
  }
  report(state, rtts, requests, cpu, "ground_cpu_us");
  state.counters["lost"] = static_cast<double>(swarm.lost);
  state.counters["unexpected"] = static_cast<double>(swarm.unexpected);
}
BENCHMARK(BM_StatusRoundTrip)
    ->ArgNames({"vehicles", "encrypted"})
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({1, 1})
    ->Args({10, 1})
    ->Args({100, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The field's load: every vehicle asks once a second. One iteration is one second; the figure is
// the ground's CPU per vehicle per second (microseconds of CPU each second; 10000 = 1 % of a core).
void BM_StatusPaced(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool encrypted = state.range(1) != 0;
  Swarm swarm(count, encrypted);
  const auto threads = thread_cpu_table();
  const CpuSplit cpu;
  const auto start = Clock::now();
  for (auto _ : state) swarm.paced_second();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  print_thread_cpu(("paced, " + std::to_string(count) + " vehicles").c_str(), threads, seconds);
  state.counters["ground_cpu_us_per_vehicle_s"] = cpu.server_us() / (seconds * count);
  state.counters["answered"] = swarm.pace.asked == 0 ? 0
                                                     : static_cast<double>(swarm.pace.received) /
                                                           static_cast<double>(swarm.pace.asked);
}
BENCHMARK(BM_StatusPaced)
    ->ArgNames({"vehicles", "encrypted"})
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// connect_to to status 6 with a vehicle that answers at once (after a disconnect_from), and a
// vehicle's silence to status 7 (the supervision's period and time-out set the latter: 6 s of
// silence noticed within a 2 s pass). One vehicle, plain.
void timed_event(benchmark::State& state, double (Swarm::*measure_ms)()) {
  Swarm swarm(1, false);
  std::vector<double> times;
  for (auto _ : state) {
    times.push_back((swarm.*measure_ms)());
    state.SetIterationTime(times.back() / 1e3);
  }
  state.counters["median_ms"] = percentile(times, 0.5);
  state.counters["max_ms"] = percentile(times, 1.0);
}
void BM_ConnectToConnected(benchmark::State& state) { timed_event(state, &Swarm::reconnect_ms); }
BENCHMARK(BM_ConnectToConnected)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
void BM_SilenceToLost(benchmark::State& state) { timed_event(state, &Swarm::silence_ms); }
BENCHMARK(BM_SilenceToLost)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// What any server of this protocol must do per request, without the network: decode and parse
// the request, build the answer, write and encode it. With the echo's CPU per request this is
// the floor of the ground's.
void BM_StatusMessageWork(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  Wire wire(encrypted);
  Json::Value request(Json::objectValue);
  request["request"] = "status";
  request["machine_name"] = "veh1";
  request["remote_id"] = 1;
  request["seq"] = 1;
  request["timestamp"] = 0;
  const std::string data = wire.pack(request);
  for (auto _ : state) {
    const auto message = wire.unpack(data.data(), data.size());
    Json::Value response(Json::objectValue);
    response["response"] = "status";
    response["machine_name"] = "gcs";
    response["seq"] = (*message)["seq"];
    response["timestamp"] = (*message)["timestamp"];
    response["local_id"] = (*message)["remote_id"];
    response["remote_id"] = 1;
    response["remote_ip"] = "127.0.0.1";
    benchmark::DoNotOptimize(wire.pack(response));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusMessageWork)->ArgName("encrypted")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The simplest possible peer: one socket that echoes what it gets, on a thread of its own.
class Echo {
 public:
  Echo() : fd(bound_socket("127.0.0.1", kEchoPort)), thread([this] { serve(); }) {}
  ~Echo() {
    running = false;
    thread.join();
    ::close(fd);
  }
  const sockaddr_in target = address("127.0.0.1", kEchoPort);

 private:
  void serve() {
    char buffer[10000];
    while (running) {
      pollfd polled{fd, POLLIN, 0};
      if (::poll(&polled, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0)
        ::sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
  int fd;
  std::atomic<bool> running{true};
  std::thread thread;
};

const std::string& echo_payload() {
  static const std::string payload =
      R"({"machine_name":"veh1","remote_id":1,"request":"status","seq":1,"timestamp":0})" +
      std::string(1, '\0');
  return payload;
}

std::vector<int> echo_clients(int count) {
  std::vector<int> fds;
  for (int i = 1; i <= count; ++i) fds.push_back(bound_socket("127.0.2." + std::to_string(i), kVehiclePort));
  return fds;
}

// The same datagrams through the echo.
void BM_UdpEchoRoundTrip(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Echo echo;
  const std::vector<int> fds = echo_clients(count);
  const std::string& payload = echo_payload();
  std::vector<double> rtts;
  std::size_t requests = 0;
  const CpuSplit cpu;
  for (auto _ : state) {
    std::vector<Clock::time_point> sent(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) {
      sent[i] = Clock::now();
      ::sendto(fds[i], payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&echo.target),
               sizeof echo.target);
    }
    std::vector<bool> done(fds.size(), false);
    std::size_t answered = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (answered < fds.size() && Clock::now() < deadline) {
      std::vector<pollfd> polled;
      for (int fd : fds) polled.push_back({fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 5) <= 0) continue;
      char buffer[10000];
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (!(polled[i].revents & POLLIN)) continue;
        while (::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
          if (!done[i]) {
            rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[i]).count());
            done[i] = true;
            ++answered;
          }
        }
      }
    }
    requests += fds.size();
  }
  report(state, rtts, requests, cpu, "echo_cpu_us");
  for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_UdpEchoRoundTrip)
    ->ArgName("vehicles")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The echo at the field's rhythm: its CPU per client per second is the floor of the paced runs.
void BM_UdpEchoPaced(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Echo echo;
  const std::vector<int> fds = echo_clients(count);
  const std::vector<const std::string*> requests(fds.size(), &echo_payload());
  Pace pace;
  const CpuSplit cpu;
  const auto start = Clock::now();
  for (auto _ : state) pace.second(fds, requests, echo.target);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["echo_cpu_us_per_vehicle_s"] = cpu.server_us() / (seconds * count);
  state.counters["answered"] =
      pace.asked == 0 ? 0 : static_cast<double>(pace.received) / static_cast<double>(pace.asked);
  for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_UdpEchoPaced)
    ->ArgName("vehicles")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!enter_private_netns())
    std::fprintf(stderr, "note: not in a private network namespace (run as root for one)\n");
  utility::logging::set_log_level("off");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
