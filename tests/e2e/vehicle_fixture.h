#pragma once

// Shared pieces of the end-to-end tests: a master with its test seams open, a recorder of every
// host callback, and the simulated vehicle (tests/sim/vehicle_sim.py) with its command FIFO and
// its log of received datagrams.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json_conv.h"
#include "ostrel_client.h"
#include "ostrel_master.h"
#include "support/peer_process.h"
#include "support/test_env.h"
#include "utility/logging.h"

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The master with the seams the tests need.
class TestMaster : public OstrelMaster {
 public:
  // Stops before this class's part is destroyed, while the library's threads may still call in.
  ~TestMaster() override { stop(); }
  using OstrelMaster::current_state;
  using OstrelMaster::set_config_connect_hook;
  using OstrelMaster::set_connect_answer_hook;
  using OstrelMaster::set_connect_answer_window;
  using OstrelMaster::set_connect_pause;
  using OstrelMaster::set_reconnect_timeout_override;
  using OstrelMaster::set_status_timeout;
  using OstrelMaster::set_supervision_period;
};

// Every log line of the library, for checks that secrets never reach the log. Each line the
// library hands over is kept with a line break after it, as a host's log file holds it.
class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture capture;
    return capture;
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    lines.clear();
  }
  // How often part appears (not overlapping).
  int count(const std::string& part) {
    const std::string all = text();
    int found = 0;
    for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + part.size())) ++found;
    return found;
  }

 private:
  LogCapture() {
    utility::logging::register_logger(
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex);
          lines += line;
          lines += '\n';
          std::fwrite(line.data(), 1, line.size(), stderr);
          std::fputc('\n', stderr);
        },
        []() {});
  }
  std::mutex mutex;
  std::string lines;
};

struct StatusEvent {
  int status;
  std::string name;
  Clock::time_point at;
  std::thread::id thread;
};

// Records every host callback with its time, and lets a test wait for one.
class Recorder {
 public:
  template <typename Engine>
  void attach(Engine& engine) {
    engine.register_status_callback([this](ConnectionStatus status) {
      record([&] {
        statuses.push_back({status.status, status.name, Clock::now(), std::this_thread::get_id()});
      });
    });
    engine.register_connected_callback(
        [this](const std::string& name) { record([&] { connected.push_back(name); }); });
    engine.register_connected_list_changed_callback([this]() { record([&] { ++connected_list_changes; }); });
    engine.register_pairing_list_changed_callback([this]() { record([&] { ++pairing_list_changes; }); });
    engine.register_paired_list_changed_callback([this]() { record([&] { ++paired_list_changes; }); });
  }

  // Waits until pred (called under the recorder's mutex) holds.
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return condition.wait_for(lock, timeout, pred);
  }

  // The first status event with that code (and name) at or after index from.
  std::optional<StatusEvent> find(int status, const std::string& name, std::size_t from = 0) {
    for (std::size_t i = from; i < statuses.size(); ++i)
      if (statuses[i].status == status && statuses[i].name == name) return statuses[i];
    return std::nullopt;
  }

  std::optional<StatusEvent> wait_status(int status, const std::string& name,
                                         std::chrono::milliseconds timeout, std::size_t from = 0) {
    std::optional<StatusEvent> found;
    wait(
        [&] {
          found = find(status, name, from);
          return found.has_value();
        },
        timeout);
    return found;
  }

  std::size_t status_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return statuses.size();
  }

  std::size_t count(int status, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    return count_locked(status, name);
  }

  // For predicates of wait, which run with the mutex held.
  std::size_t count_locked(int status, const std::string& name) const {
    std::size_t n = 0;
    for (const auto& event : statuses)
      if (event.status == status && event.name == name) ++n;
    return n;
  }

  // The master's own codes (not the drivers' 100-102 and errors), in order, from index from.
  std::vector<int> master_codes(std::size_t from = 0) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> codes;
    for (std::size_t i = from; i < statuses.size(); ++i)
      if (statuses[i].status > -100 && statuses[i].status < 100) codes.push_back(statuses[i].status);
    return codes;
  }

  std::mutex mutex;
  std::condition_variable condition;
  std::vector<StatusEvent> statuses;
  std::vector<std::string> connected;
  int connected_list_changes = 0;
  int pairing_list_changes = 0;
  int paired_list_changes = 0;

 private:
  void record(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      change();
    }
    condition.notify_all();
  }
};

// A private folder for the pairing file and the vehicle's FIFO, removed at the end.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/ostrel-e2e-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path = made;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

struct LinkSpec {
  unsigned id;
  std::string ip;
  std::string type = "Generic";
  std::string ground = "127.0.0.1";
  std::string key;  // the radio link's key, when it has one
};

// The simulated vehicle.
class Vehicle {
 public:
  Vehicle(const TempDir& dir, const std::string& name, const std::vector<LinkSpec>& links,
          const std::vector<std::string>& extra = {}, const std::string& netns = "")
      : fifo(dir.file(name + ".control")) {
    if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) throw std::runtime_error("mkfifo failed");
    std::vector<std::string> argv = {
        OSTREL_TEST_PYTHON, OSTREL_TEST_SIM_DIR "/vehicle_sim.py", "--name", name, "--control", fifo};
    for (const auto& link : links) {
      std::string spec = "id=" + std::to_string(link.id) + ",ip=" + link.ip + ",ground=" + link.ground +
                         ",type=" + link.type;
      if (!link.key.empty()) spec += ",key=" + link.key;
      argv.push_back("--link");
      argv.push_back(spec);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    peer = std::make_unique<ostrel_test::PeerProcess>(argv, netns);
    ready = peer->wait_ready(10s);
  }
  ~Vehicle() {
    if (control_fd >= 0) ::close(control_fd);
  }

  // Sends one command line to the simulator.
  void command(const std::string& line) {
    if (control_fd < 0) control_fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(control_fd, 0) << "cannot open the vehicle's control FIFO";
    const std::string text = line + "\n";
    ASSERT_EQ(::write(control_fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Reads the simulator's lines until one satisfies pred; every line read is kept in lines.
  std::optional<Json::Value> wait_for(const std::function<bool(const Json::Value&)>& pred,
                                      std::chrono::milliseconds timeout) {
    for (std::size_t i = scanned; i < lines.size(); ++i) {
      scanned = i + 1;
      if (pred(lines[i])) return lines[i];
    }
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto line = peer->read_line(std::max(left, 1ms));
      if (!line) continue;
      auto parsed = json::parse(*line);
      if (!parsed) continue;
      lines.push_back(*parsed);
      scanned = lines.size();
      if (pred(*parsed)) return parsed;
    }
    return std::nullopt;
  }

  // A received datagram of that kind ("connect", "status", "disconnect", "reconfigure").
  std::optional<Json::Value> wait_rx(const std::string& kind, std::chrono::milliseconds timeout) {
    return wait_for([&](const Json::Value& line) { return line["event"] == "rx" && line["kind"] == kind; },
                    timeout);
  }

  // Reads what has arrived until now (without waiting long) and returns every line seen.
  const std::vector<Json::Value>& drain(std::chrono::milliseconds quiet = 100ms) {
    wait_for([](const Json::Value&) { return false; }, quiet);
    return lines;
  }

  std::size_t count_rx(const std::string& kind) {
    std::size_t n = 0;
    for (const auto& line : lines)
      if (line["event"] == "rx" && line["kind"] == kind) ++n;
    return n;
  }

  // Marks everything read so far as seen, so the next wait looks only at newer lines.
  void skip_seen() { scanned = lines.size(); }

  std::string fifo;
  std::unique_ptr<ostrel_test::PeerProcess> peer;
  bool ready = false;
  std::vector<Json::Value> lines;

 private:
  std::size_t scanned = 0;
  int control_fd = -1;
};

// A ground configuration with the given drivers.
inline std::string ground_config(const TempDir& dir, const Json::Value& drivers,
                                 const Json::Value& extra = {}) {
  Json::Value config(Json::objectValue);
  config["machine_name"] = "gcs";
  config["configuration_file"] = dir.file("pairing-ostrel.json");
  config["loglevel"] = "info";
  config["drivers"] = drivers;
  if (extra.isObject())
    for (const auto& key : extra.getMemberNames()) config[key] = extra[key];
  return json::to_string(config, false);
}

inline Json::Value generic_driver(const std::string& name = "lo-link", bool autopair = true,
                                  const std::string& type = "Generic") {
  Json::Value driver(Json::objectValue);
  driver["type"] = type;
  driver["name"] = name;
  driver["ip"] = "lo";
  driver["autopair"] = autopair;
  return driver;
}

inline Json::Value array_of(std::initializer_list<Json::Value> items) {
  Json::Value array(Json::arrayValue);
  for (const auto& item : items) array.append(item);
  return array;
}

inline double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace e2e
