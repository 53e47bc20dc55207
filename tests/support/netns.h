#pragma once

// Network namespaces and veth pairs for tests that need more hosts or interfaces than
// loopback. Everything a NetnsFixture makes is removed when it is destroyed, also when the
// test fails; namespaces left by a crashed test process are removed by the next fixture.
// Needs root: call OSTREL_REQUIRE_NETNS() first (the constructor throws otherwise).
//
//   ostrel_test::NetnsFixture net;
//   auto radio = net.add_namespace("radio");                 // "ostrel-<pid>-<n>-radio"
//   net.add_veth({"", "gnd0", "192.168.1.10/24"}, {radio, "eth0", "192.168.1.1/24"});
//   int fd = net.run_in(radio, [] { return ::socket(AF_INET, SOCK_DGRAM, 0); });  // lives in radio
//   ostrel_test::PeerProcess peer({OSTREL_TEST_PYTHON, "sim.py"}, radio);  // see peer_process.h

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel_test {

// One end of a veth pair.
struct VethEnd {
  std::string netns;    // a namespace made by add_namespace; "" = the test process's own
  std::string name;     // interface name, at most 15 bytes
  std::string address;  // "10.0.0.1/24" (a broadcast address is set below /31); "" = none
  bool up = true;
};

class NetnsFixture {
 public:
  NetnsFixture();   // throws std::runtime_error when not root
  ~NetnsFixture();  // deletes the namespaces and veths it made
  NetnsFixture(const NetnsFixture&) = delete;
  NetnsFixture& operator=(const NetnsFixture&) = delete;

  // A new named namespace with lo up; returns its unique name (for ip netns / PeerProcess).
  std::string add_namespace(const std::string& label);

  // A veth pair between two ends (either may be ""; ends in the own namespace need the private
  // namespace of the test main). The first end in each namespace that is up and has an address
  // gets the namespace's default route ("default dev <name>"), so 255.255.255.255 can be sent.
  void add_veth(const VethEnd& a, const VethEnd& b);

  void set_up(const std::string& netns, const std::string& name, bool up);
  void add_address(const std::string& netns, const std::string& name, const std::string& address);
  void add_default_route(const std::string& netns, const std::string& device);

  // Runs `ip <args>` in a namespace ("" = own); throws std::runtime_error with its stderr on failure.
  void ip(const std::string& netns, const std::vector<std::string>& args);

  // Runs fn on a helper thread that has entered the namespace ("" = own) and returns its
  // result; an exception of fn is rethrown here. Sockets fn opens stay in that namespace.
  template <typename F>
  auto run_in(const std::string& netns, F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      run_in_thread(netns, [&] { fn(); });
    } else {
      std::optional<R> result;
      run_in_thread(netns, [&] { result.emplace(fn()); });
      return std::move(*result);
    }
  }

 private:
  void run_in_thread(const std::string& netns, const std::function<void()>& fn);
  std::vector<std::string> namespaces_;
  std::vector<std::pair<std::string, std::string>> links_;  // namespace and name of one end per veth
  std::vector<std::string> routed_;                         // namespaces ("" = own) that have a default route
  unsigned counter_ = 0;
};

}  // namespace ostrel_test
