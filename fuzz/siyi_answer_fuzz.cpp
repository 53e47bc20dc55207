// The Siyi unit's radio status answer checks on any datagram.
#include <cstdint>
#include <memory>

#include "fuzz_support.h"
#include "generic/siyi/siyi_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_support::quiet_logging();
  // The driver binds its fixed local port: only inside a namespace of our own.
  static std::unique_ptr<ConnectionDriverSiyi> driver = [] {
    fuzz_support::enter_private_netns();
    return std::make_unique<ConnectionDriverSiyi>();
  }();
  net::Datagram answer;
  answer.source = net::Endpoint{"192.168.144.11", ConnectionDriverSiyi::kUnitPort};
  answer.data.assign(data, data + size);
  (void)driver->is_valid_siyi_radio_status(answer);
  return 0;
}
