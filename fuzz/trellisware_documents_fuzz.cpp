// The documents a TrellisWare radio serves (active preset index, the preset configuration, the
// transmit-power override) read by the driver's worker, then the host's list and configure
// calls over what was read. The HTTPS exchange is replaced through the driver's request seam.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "fuzz_support.h"
#include "json_conv.h"
#include "trellisware/trellisware_driver.h"

namespace {

using namespace std::chrono_literals;

struct Documents {
  std::string preset, configuration, power;
};

// The worker keeps running until the base destructor joins it, after this class is gone: the
// documents live outside the driver so that a late request reads nothing destroyed.
class FuzzedRadio : public ConnectionDriverTrellisWare {
 public:
  explicit FuzzedRadio(const Documents& documents)
      : ConnectionDriverTrellisWare(fast()), documents_(documents) {}

  static Timing fast() {
    Timing timing;
    timing.cycle = 1ms;
    timing.request_timeout = 100ms;
    return timing;
  }

 protected:
  bool is_radio_available() override { return true; }
  bool request(const std::string& path, const std::string& body, std::string& reply) override {
    if (!body.empty()) return false;  // writes: the radio answers with an empty body
    if (path.find("active_preset") != std::string::npos) {
      reply = documents_.preset;
    } else if (path.find("transmit_power") != std::string::npos) {
      reply = documents_.power;
    } else {
      reply = documents_.configuration;
    }
    return !reply.empty();
  }

 private:
  const Documents& documents_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::enter_private_netns();
  fuzz_support::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Documents documents;
  documents.preset = input.ConsumeRandomLengthString(64);
  documents.power = input.ConsumeRandomLengthString(64);
  const std::string change = input.ConsumeRandomLengthString(256);
  documents.configuration = input.ConsumeRemainingBytesAsString();

  // What the status callback touches outlives the driver: it reports until it is destroyed.
  std::mutex mutex;
  std::condition_variable changed;
  bool read = false;
  FuzzedRadio radio(documents);
  radio.register_status_callback([&](const DriverStatusEnum& status) {
    if (status != CONNECTED && status != CONFIGURATION_FAILED) return;
    std::lock_guard<std::mutex> lock(mutex);
    read = true;
    changed.notify_all();
  });
  Json::Value settings(Json::objectValue);
  settings["type"] = "TrellisWare";
  settings["ip"] = "127.0.0.1";
  if (!radio.init(settings)) return 0;
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 2s, [&] { return read; });
  }
  (void)radio.connection_settings();
  if (auto values = json::parse(change)) (void)radio.configure(*values);
  return 0;
}
