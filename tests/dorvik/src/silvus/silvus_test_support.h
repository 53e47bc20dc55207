#pragma once

// Shared pieces of the Silvus driver tests: the simulated radio (tests/sim/silvus_sim.py) in a
// namespace of its own behind a veth, its control channel, a log capture and a status and
// telemetry recorder.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "json_conv.h"
#include "silvus/silvus_driver.h"
#include "support/log_capture.h"
#include "support/netns.h"
#include "support/peer_process.h"
#include "support/test_env.h"
#include "utility/net/http.h"

namespace silvus_test {

using namespace std::chrono_literals;

// The ground station at 10.16.5.20/8 gives the radio address 10.0.5.20; the beacon node 515 of
// the radio's network sits at 10.0.2.3.
constexpr const char* kGroundIp = "10.16.5.20";
constexpr const char* kRadioIp = "10.0.5.20";
constexpr const char* kBeaconIp = "10.0.2.3";

// Short waits, so faults show within a few seconds; the rest is the radio's own pace.
inline ConnectionDriverSilvus::Timing fast() {
  ConnectionDriverSilvus::Timing t;
  t.cycle = 200ms;
  t.request_timeout = 3s;
  t.battery_period = 600ms;
  t.temperature_period = 900ms;
  t.gps_period = 500ms;
  return t;
}

// Log lines of every thread, readable while they are written.
using LogCapture = ostrel_test::SpdlogCapture;

// Statuses and telemetry a driver reported, with waits that end.
class Recorder {
 public:
  void status(int value) {
    std::lock_guard lock(mutex_);
    statuses_.push_back(value);
    cv_.notify_all();
  }
  void telemetry(const std::string& text) {
    auto parsed = json::parse(text).value_or(Json::Value());
    std::lock_guard lock(mutex_);
    telemetry_.push_back({std::chrono::steady_clock::now(), parsed});
    cv_.notify_all();
  }
  // Waits until the count-th report of value (counting from the start).
  bool wait_status(int value, std::chrono::milliseconds timeout, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (int s : statuses_) seen += s == value;
      return seen >= count;
    });
  }
  // Waits for a telemetry object holding key; returns it (null at the deadline).
  Json::Value wait_telemetry(const std::string& key, std::chrono::milliseconds timeout,
                             std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    Json::Value found;
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < telemetry_.size(); ++i)
        if (telemetry_[i].second.isObject() && telemetry_[i].second.isMember(key)) {
          found = telemetry_[i].second;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<int> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<std::pair<std::chrono::steady_clock::time_point, Json::Value>> telemetry() {
    std::lock_guard lock(mutex_);
    return telemetry_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> statuses_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, Json::Value>> telemetry_;
};

// Where a simulated radio sits: its namespace's label, the ground end of the veth to it and the
// radio's addresses (one prefix length for all). The default is the radio described above.
struct RadioPlace {
  std::string label = "silvus";
  std::string ground_interface = "gnd0";
  std::string ground = kGroundIp;
  std::string radio = kRadioIp;
  std::string beacon = kBeaconIp;  // "" = no beacon node address
  std::string prefix = "/8";
};

// The radio namespace, the veth to it and the simulator serving in it.
class SimulatedRadio {
 public:
  explicit SimulatedRadio(std::vector<std::string> extra_args = {}, RadioPlace place = {})
      : place_(std::move(place)) {
    ns_ = net_.add_namespace(place_.label);
    net_.add_veth({"", place_.ground_interface, place_.ground + place_.prefix},
                  {ns_, "eth0", place_.radio + place_.prefix});
    if (!place_.beacon.empty()) net_.add_address(ns_, "eth0", place_.beacon + place_.prefix);
    std::vector<std::string> argv{OSTREL_TEST_PYTHON, OSTREL_TEST_SIM_DIR "/silvus_sim.py", "--radio-ip",
                                  place_.radio};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    sim_ = std::make_unique<ostrel_test::PeerProcess>(argv, ns_);
    ready_ = sim_->wait_ready(10s);
  }
  bool ready() const { return ready_; }
  std::string describe() const { return sim_->describe(); }
  ostrel_test::NetnsFixture& net() { return net_; }
  const std::string& ns() const { return ns_; }

  // One control command; the answer object (null when the simulator did not answer).
  Json::Value control(const Json::Value& command) {
    auto future =
        net::http::request(net::http::Method::POST, net::http::Url{place_.radio, 80, "/sim/control"},
                           {{net::http::Header::CONTENT_TYPE, "application/json"}},
                           json::to_string(command, false), std::chrono::seconds(5));
    if (future.wait_for(6s) != std::future_status::ready) return Json::Value();
    auto response = future.get();
    return json::parse(response.body).value_or(Json::Value());
  }
  // A command given as JSON text (a std::string would otherwise become a JSON string value).
  Json::Value control(const std::string& command_text) { return control(json::parse(command_text).value()); }
  Json::Value control(const char* command_text) { return control(std::string(command_text)); }

  // Recorded radio requests (the control channel is not recorded).
  Json::Value requests() { return control(R"({"op":"log"})")["requests"]; }
  void clear() { control(R"({"op":"clear"})"); }
  // The JSON-RPC method of every recorded request, in order.
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& r : requests())
      out.push_back(json::parse(r["body"].asString()).value_or(Json::Value())["method"].asString());
    return out;
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r["body"].asString());
    return out;
  }
  void fault(const std::string& method, const std::string& kind, double seconds = 0, int count = -1,
             bool writes_only = false) {
    Json::Value command;
    command["writes"] = writes_only;
    command["op"] = "fault";
    command["method"] = method;
    command["kind"] = kind;
    command["seconds"] = seconds;
    if (count > 0) command["count"] = count;
    control(command);
  }
  void set(const std::string& method, const Json::Value& answer) {
    Json::Value command;
    command["op"] = "set";
    command["values"][method] = answer;
    control(command);
  }

 private:
  RadioPlace place_;
  ostrel_test::NetnsFixture net_;
  std::string ns_;
  std::unique_ptr<ostrel_test::PeerProcess> sim_;
  bool ready_ = false;
};

inline Json::Value strings(std::initializer_list<const char*> values) {
  Json::Value array(Json::arrayValue);
  for (const char* v : values) array.append(v);
  return array;
}

}  // namespace silvus_test
