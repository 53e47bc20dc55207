// Status requests answered per second by one ground with 1, 10 and 100 vehicles on loopback,
// plain and encrypted, with the median and 99th percentile round trip; and the same datagram
// through a minimal UDP echo in the same run, the ratio to beat.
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
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "aes_cipher.h"
#include "json_conv.h"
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
    if (!master.init(json::to_string(config, false))) throw std::runtime_error("the ground did not start");
    connect_all();
  }

  ~Swarm() {
    master.stop();
    for (auto& v : vehicles) ::close(v.fd);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // One round: every vehicle asks once; returns the round trips in microseconds.
  void round(std::vector<double>& rtts) {
    const auto ground = address("127.0.0.1", kGroundPort);
    std::map<int, Clock::time_point> sent;
    for (auto& v : vehicles) {
      Json::Value request(Json::objectValue);
      request["request"] = "status";
      request["machine_name"] = v.name;
      request["remote_id"] = v.id;
      request["seq"] = ++seq;
      request["timestamp"] = 0;
      const std::string data = wire.pack(request);
      sent[seq] = Clock::now();
      ::sendto(v.fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&ground), sizeof ground);
    }
    std::size_t answered = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (answered < vehicles.size() && Clock::now() < deadline) {
      for_each_datagram(5, [&](Vehicle&, const Json::Value& message) {
        if (message["response"] != "status") return;
        const auto found = sent.find(message["seq"].asInt());
        if (found == sent.end()) return;
        rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - found->second).count());
        sent.erase(found);
        ++answered;
      });
    }
    lost += vehicles.size() - answered;
  }

  std::size_t size() const { return vehicles.size(); }
  std::size_t lost = 0;

 private:
  struct Vehicle {
    std::string name, ip;
    unsigned id = 0;
    int fd = -1;
  };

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
      for_each_datagram(50, [&](Vehicle& v, const Json::Value& message) {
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
        ::sendto(v.fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&ground),
                 sizeof ground);
      });
    }
  }

  Wire wire;
  std::string dir;
  OstrelMaster master;
  std::vector<Vehicle> vehicles;
  int seq = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t index =
      std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[index];
}

void report(benchmark::State& state, const std::vector<double>& rtts, std::size_t requests) {
  state.SetItemsProcessed(static_cast<int64_t>(requests));
  state.counters["rtt_median_us"] = percentile(rtts, 0.5);
  state.counters["rtt_p99_us"] = percentile(rtts, 0.99);
}

void BM_StatusRoundTrip(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool encrypted = state.range(1) != 0;
  Swarm swarm(count, encrypted);
  std::vector<double> rtts;
  std::size_t requests = 0;
  for (auto _ : state) {
    swarm.round(rtts);
    requests += swarm.size();
  }
  report(state, rtts, requests);
  state.counters["lost"] = static_cast<double>(swarm.lost);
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

// The same datagrams through the simplest possible peer: one socket that echoes what it gets.
void BM_UdpEchoRoundTrip(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const int echo = bound_socket("127.0.0.1", kEchoPort);
  std::atomic<bool> running{true};
  std::thread echoer([&] {
    char buffer[10000];
    while (running) {
      pollfd fd{echo, POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n =
          ::recvfrom(echo, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0)
        ::sendto(echo, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  });
  std::vector<int> fds;
  for (int i = 1; i <= count; ++i) fds.push_back(bound_socket("127.0.2." + std::to_string(i), kVehiclePort));
  const auto target = address("127.0.0.1", kEchoPort);
  const std::string payload =
      R"({"machine_name":"veh1","remote_id":1,"request":"status","seq":1,"timestamp":0})" +
      std::string(1, '\0');
  std::vector<double> rtts;
  std::size_t requests = 0;
  for (auto _ : state) {
    std::vector<Clock::time_point> sent(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) {
      sent[i] = Clock::now();
      ::sendto(fds[i], payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&target),
               sizeof target);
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
  running = false;
  echoer.join();
  for (int fd : fds) ::close(fd);
  ::close(echo);
  report(state, rtts, requests);
}
BENCHMARK(BM_UdpEchoRoundTrip)
    ->ArgName("vehicles")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond)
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
