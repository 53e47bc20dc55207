// The results a Silvus radio's JSON-RPC service gives (network name, encryption, frequency and
// bandwidth, power, battery, temperature, GPS, node and distance answers), read by the driver's
// set-up, worker and telemetry, then the host's list and configure calls. The HTTP exchange is
// replaced through the driver's request seam; the radio's address is lo, so its pings answer.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "fuzz_support.h"
#include "json_conv.h"
#include "silvus/silvus_driver.h"

namespace {

using namespace std::chrono_literals;

// Method name -> result; a method without an entry fails as an unreachable radio would.
struct Answers {
  Json::Value results;
  std::mutex mutex;
  std::condition_variable asked;
  int telemetry_calls = 0;
  int refused = 0;
};

class FuzzedRadio : public ConnectionDriverSilvus {
 public:
  explicit FuzzedRadio(Answers& answers) : ConnectionDriverSilvus(fast()), answers_(answers) {}
  ~FuzzedRadio() override { stop(); }

  static Timing fast() {
    Timing timing;
    timing.cycle = 1ms;
    timing.request_timeout = 1s;
    timing.ping_timeout = 100ms;
    timing.receive_timeout = 1ms;
    timing.rssi_spacing = 1ms;
    timing.battery_period = 1ms;
    timing.temperature_period = 1ms;
    timing.beacon_period = 1ms;
    timing.gps_period = 1ms;
    timing.failed_setup_skip_cycles = 0;
    return timing;
  }

  bool request(const std::string& method, const Json::Value&, Json::Value* result, const std::string&,
               int64_t) override {
    std::lock_guard<std::mutex> lock(answers_.mutex);
    if (method == "battery_percent" || method == "read_current_temperature") {
      ++answers_.telemetry_calls;
      answers_.asked.notify_all();
    }
    if (!answers_.results.isObject() || !answers_.results.isMember(method)) {
      ++answers_.refused;
      answers_.asked.notify_all();
      return false;
    }
    if (result != nullptr) *result = answers_.results[method];
    return true;
  }

 private:
  Answers& answers_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::enter_private_netns();
  fuzz_support::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string change = input.ConsumeRandomLengthString(256);
  Answers answers;
  answers.results = json::parse(input.ConsumeRemainingBytesAsString()).value_or(Json::Value());
  {
    FuzzedRadio radio(answers);
    radio.register_status_callback([&answers](const DriverStatusEnum& status) {
      if (status != CONFIGURATION_FAILED) return;
      std::lock_guard<std::mutex> lock(answers.mutex);
      answers.refused += 3;  // a whole set-up failed
      answers.asked.notify_all();
    });
    Json::Value settings(Json::objectValue);
    settings["type"] = "Silvus";
    settings["ip"] = "127.0.0.1";
    settings["extended_telemetry"] = true;
    if (!radio.init(settings)) return 0;
    {
      // Set-up done and the telemetry reached, or the radio refused a few calls.
      std::unique_lock<std::mutex> lock(answers.mutex);
      answers.asked.wait_for(lock, 500ms,
                             [&] { return answers.telemetry_calls >= 2 || answers.refused >= 3; });
    }
    (void)radio.connection_settings();
    if (auto values = json::parse(change)) (void)radio.configure(*values);
  }
  return 0;
}
