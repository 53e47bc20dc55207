// The configuration text a host gives to the engine's init, followed by a stop. Drivers named in
// it really start, so the target runs in a network namespace of its own; the pairing file is
// always kept in the scratch folder (a fuzzed path could name any file of the machine).
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "json_conv.h"
#include "ostrel.h"
#include "utility/json_util.h"

namespace {

class FuzzEngine : public Ostrel {
 public:
  ~FuzzEngine() override { stop(); }
};

// The text as given, unless it is a JSON object: then its "configuration_file" (whatever its
// type, so type checks are still reached) points into the scratch folder.
std::string confined(const std::string& text) {
  Json::Value config;
  if (!string_to_json(text, config) || !config.isObject()) return text;
  if (config.isMember("configuration_file") && config["configuration_file"].isString())
    config["configuration_file"] = fuzz_support::scratch_dir() + "/engine-pairing.json";
  else if (!config.isMember("configuration_file"))
    config["configuration_file"] = fuzz_support::scratch_dir() + "/engine-pairing.json";
  return json::to_string(config, false);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::enter_private_netns();
  fuzz_support::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Large inputs only slow the driver start-ups down; the parser gets them in json_fuzz.
  if (size > 16384) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  static FuzzEngine engine;
  (void)engine.init(confined(text));
  (void)engine.get_all_configurations();
  engine.stop();
  return 0;
}
