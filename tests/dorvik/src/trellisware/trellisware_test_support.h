#pragma once

// Test peers of the TrellisWare driver: the simulated radio (tests/sim/trellisware_sim.py), nginx
// in front of it with client certificates required, a driver with short periods and a recorder
// of its statuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dorvik/src/utility/net/tls_test_peers.h"
#include "json_conv.h"
#include "support/driver_recorder.h"
#include "support/json_text.h"
#include "support/peer_process.h"
#include "trellisware/trellisware_driver.h"

namespace trellis_test {

using namespace std::chrono_literals;

// Periods a tenth of the radio's own, so faults show within a second or two.
class TestDriver : public ConnectionDriverTrellisWare {
 public:
  static Timing fast(std::chrono::milliseconds request_timeout = 3000ms) {
    Timing t;
    t.cycle = 100ms;
    t.request_timeout = request_timeout;
    return t;
  }
  explicit TestDriver(const Timing& timing = fast()) : ConnectionDriverTrellisWare(timing) {}
};

// Statuses (with their times) only.
struct Recorder : ostrel_test::DriverRecorder {
  void attach(ConnectionDriver& driver) { attach_status(driver); }
};

// One request as the radio recorded it.
struct Request {
  std::string method, path, body, client;
  std::chrono::steady_clock::time_point seen;
  std::string key() const { return method + " " + path; }
};

// The simulated radio, on port 443 of address (in a namespace when netns is given).
class RadioSim {
 public:
  RadioSim(const ostrel_test::CertDir& certs, const std::vector<std::string>& switches,
           const std::string& address = "127.0.0.1", const std::string& netns = "", int port = 443,
           bool plain = false) {
    std::vector<std::string> argv{OSTREL_TEST_PYTHON, OSTREL_TEST_SIM_DIR "/trellisware_sim.py",
                                  "--certs",          certs.path(),
                                  "--bind",           address,
                                  "--port",           std::to_string(port)};
    if (plain) argv.push_back("--plain");
    argv.insert(argv.end(), switches.begin(), switches.end());
    process_ = std::make_unique<ostrel_test::PeerProcess>(argv, netns);
    const auto line = process_->wait_for_line("ready", 10s);
    if (!line) throw std::runtime_error(process_->describe() + " did not get ready");
    port_ = static_cast<uint16_t>(std::stoi(line->substr(line->find(' ') + 1)));
  }

  uint16_t port() const { return port_; }

  // The next recorded request, or nothing at the deadline.
  std::optional<Request> next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = process_->read_line(left);
      if (!line) return std::nullopt;
      auto event = json::parse(*line).value_or(Json::Value());
      if (!event.isObject() || event["event"] != "request") continue;
      Request r{event["method"].asString(), event["path"].asString(), event["body"].asString(),
                event["client"].asString(), std::chrono::steady_clock::now()};
      all_.push_back(r);
      return r;
    }
  }

  // Every request recorded until none came for `quiet`.
  std::vector<Request> drain(std::chrono::milliseconds quiet = 300ms) {
    std::vector<Request> got;
    while (auto r = next(quiet)) got.push_back(*r);
    return got;
  }

  const std::vector<Request>& all() const { return all_; }

 private:
  std::unique_ptr<ostrel_test::PeerProcess> process_;
  uint16_t port_ = 0;
  std::vector<Request> all_;
};

// nginx on port 443 of address, requiring a client certificate of the test CA, in front of a
// plain radio simulator on loopback (both in netns when given).
class NginxFront {
 public:
  NginxFront(const ostrel_test::CertDir& certs, uint16_t upstream, const std::string& address = "127.0.0.1",
             const std::string& netns = "")
      : certs_(certs) {
    std::ifstream in(OSTREL_TEST_SIM_DIR "/trellisware_nginx.conf.in");
    std::stringstream text;
    text << in.rdbuf();
    std::string config = text.str();
    config = std::regex_replace(config, std::regex("@DIR@"), certs.path());
    config = std::regex_replace(config, std::regex("@LISTEN@"), address + ":443");
    config = std::regex_replace(config, std::regex("@UPSTREAM@"), std::to_string(upstream));
    std::ofstream(certs.file("trellisware_nginx.conf")) << config;
    process_ = std::make_unique<ostrel_test::PeerProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", certs.path(), "-e", certs.file("nginx_error.log"),
                                 "-c", certs.file("trellisware_nginx.conf")},
        netns);
  }

  // nginx announces nothing: the caller checks the port (it may live in another namespace).
  bool running() { return process_->running(); }
  std::string error_log() const { return certs_.read("nginx_error.log"); }

 private:
  const ostrel_test::CertDir& certs_;
  std::unique_ptr<ostrel_test::PeerProcess> process_;
};

inline bool nginx_installed() { return std::filesystem::exists("/usr/sbin/nginx"); }

using ostrel_test::parse;

// Settings of a driver at ip presenting the given PEM text as its identity.
inline Json::Value settings_with_bundle(const std::string& ip, const std::string& pem) {
  Json::Value settings(Json::objectValue);
  settings["name"] = "tw";
  settings["ip"] = ip;
  if (!pem.empty()) settings["client_key_bundle"] = pem;
  return settings;
}

// The index of an entry of a settings list by name.
inline unsigned index_of(const Json::Value& list, const std::string& name) {
  for (const auto& entry : list)
    if (entry["name"] == name) return entry["index"].asUInt();
  return 9999;
}

}  // namespace trellis_test
