#pragma once

// A running master with one connected Generic driver on "lo", and the fuzzed datagram handed to
// its message handler as the link's receive thread would, from a vehicle address that driver
// serves (a valid source). With OSTREL_FUZZ_ENCRYPTED the link is encrypted: the fuzzed text is
// sent in its cipher form unless the first byte is odd, when the raw bytes go in.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "aes_cipher.h"
#include "fuzz_support.h"
#include "json_conv.h"
#include "ostrel_master.h"

namespace {

constexpr const char* kKey = "vehicle-fuzz-key";

class FuzzMaster : public OstrelMaster {
 public:
  using OstrelMaster::message_received;
  ~FuzzMaster() override { stop(); }

  bool driver_connected() {
    std::vector<unsigned> ids;
    {
      std::shared_lock<std::shared_mutex> lock(driver_lock);
      ids = driver_manager.ids();
    }
    for (const unsigned id : ids)
      if (is_driver_connected(id)) return true;
    return false;
  }
};

FuzzMaster& running_master() {
  static FuzzMaster* master = [] {
    auto* m = new FuzzMaster;  // runs until the process ends
    Json::Value config(Json::objectValue);
    config["machine_name"] = "gcs";
    config["configuration_file"] = fuzz_support::scratch_dir() + "/vehicle-pairing.json";
    config["loglevel"] = "trace";
#ifdef OSTREL_FUZZ_ENCRYPTED
    config["aes_encryption"] = true;
    config["encryption_key"] = kKey;
#endif
    Json::Value driver(Json::objectValue);
    driver["type"] = "Generic";
    driver["name"] = "lo-link";
    driver["ip"] = "lo";
    driver["autopair"] = true;
    config["drivers"].append(driver);
    if (!m->init(json::to_string(config, false))) {
      std::fprintf(stderr, "fuzz: the master did not start\n");
      std::abort();
    }
    // The driver must be connected for the source to count as valid.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!m->driver_connected()) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "fuzz: the lo driver never connected\n");
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // libFuzzer ends with exit(): stop the master's threads before the static objects they use
    // (loggers, driver templates) are destroyed. Registered after those exist, so it runs first.
    std::atexit([] { running_master().stop(); });
    return m;
  }();
  return *master;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::enter_private_netns();
  fuzz_support::quiet_logging();
  (void)running_master();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzMaster& master = running_master();
  std::string text(reinterpret_cast<const char*>(data), size);
#ifdef OSTREL_FUZZ_ENCRYPTED
  static AesCipher cipher;
  static const bool keyed = (cipher.set_key(kKey), true);
  (void)keyed;
  if (size == 0 || (data[0] & 1) == 0) text = cipher.encrypt(text);
#endif
  master.message_received(text, "127.0.0.2:29360");
  return 0;
}
