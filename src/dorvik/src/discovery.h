#pragma once

// Radio discovery: a provider supplies the request datagram, a socket sends it and collects the
// answers for a fixed window, a decoder supplied by the radio driver turns each answer into a
// candidate, and a selector picks the one to use.

#include <json/value.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utility/net/udp_socket.h"

namespace datalink::discovery {

// Base of the options a discoverer passes on to its message provider.
struct Option {
  virtual ~Option() = default;
};

// One answering radio.
struct Candidate {
  std::string address;
  uint16_t port = 0;
  Json::Value info;  // what the decoder read from the answer
};

class MsgProvider {
 public:
  // Where the request is to be sent.
  struct destination_address : Option {
    destination_address() = default;
    destination_address(std::string address_, uint16_t port_) : address(std::move(address_)), port(port_) {}
    std::string address;  // dotted IPv4
    uint16_t port = 0;
  };

  virtual ~MsgProvider() = default;
  virtual net::Datagram message() = 0;
  virtual void set_option(const Option& option) = 0;
};

// Always the same request; a destination_address option re-aims it, other options are ignored.
class SimpleMsgProvider : public MsgProvider {
 public:
  explicit SimpleMsgProvider(net::Datagram message);
  net::Datagram message() override;
  void set_option(const Option& option) override;

 private:
  net::Datagram message_;
};

class MsgDecoder {
 public:
  virtual ~MsgDecoder() = default;
  // A candidate for an answer it recognises, nothing otherwise.
  virtual std::optional<Candidate> decode(const net::Datagram& reply) = 0;
};

class Selector {
 public:
  virtual ~Selector() = default;
  // Nothing once stopping (when given) answers true: an owner that stops is not held for the
  // remaining candidates.
  virtual std::optional<Candidate> select(const std::vector<Candidate>& candidates,
                                          const std::function<bool()>& stopping = {}) = 0;
};

// Most candidates a discovery keeps and pings: candidates come from radio replies.
inline constexpr std::size_t kMaxCandidates = 32;

// The candidates whose address is a dotted IPv4 literal, without repeated addresses (the first
// stays), at most kMaxCandidates, in their order.
std::vector<Candidate> usable_candidates(const std::vector<Candidate>& candidates);

// Pings every usable candidate in turn and picks the lowest latency in whole milliseconds (ties:
// the first); accepted only when it answered and is within max_ping.
class LowestPingSelector : public Selector {
 public:
  // Latency of one host; the largest value when it did not answer.
  using LatencyFunction = std::function<std::chrono::microseconds(const std::string& host)>;

  explicit LowestPingSelector(std::chrono::nanoseconds max_ping);
  // With another latency measure in place of get_ping_latency (tests).
  LowestPingSelector(std::chrono::nanoseconds max_ping, LatencyFunction latency);

  // stopping is asked before each ping.
  std::optional<Candidate> select(const std::vector<Candidate>& candidates,
                                  const std::function<bool()>& stopping = {}) override;

 private:
  std::chrono::nanoseconds max_ping_;
  LatencyFunction latency_;
};

class Discoverer {
 public:
  virtual ~Discoverer() = default;
  virtual std::optional<Candidate> discover() = 0;
  virtual void set_option(const Option& option) = 0;
};

// Sends the provider's request once, collects decoded answers for the window, then selects.
// Used by one thread at a time; set_option must not run during discover.
class MsgSendingDiscoverer : public Discoverer {
 public:
  // Takes ownership of the parts; the socket arrives bound by its owner. When given, stopping
  // is asked between receives and before each ping: once it answers true the discovery ends at
  // once with nothing, so an owner that stops is not held for the window or the pings.
  MsgSendingDiscoverer(std::unique_ptr<net::Socket> socket, std::unique_ptr<MsgProvider> provider,
                       std::unique_ptr<MsgDecoder> decoder, std::unique_ptr<Selector> selector,
                       const std::chrono::nanoseconds& window, std::function<bool()> stopping = {});
  MsgSendingDiscoverer(const MsgSendingDiscoverer&) = delete;
  MsgSendingDiscoverer& operator=(const MsgSendingDiscoverer&) = delete;

  // Blocks for the window plus the selector's pings.
  std::optional<Candidate> discover() override;
  // Forwarded to the provider.
  void set_option(const Option& option) override;

 private:
  // Destroyed in reverse: selector, decoder, provider, socket.
  std::unique_ptr<net::Socket> socket_;
  std::unique_ptr<MsgProvider> provider_;
  std::unique_ptr<MsgDecoder> decoder_;
  std::unique_ptr<Selector> selector_;
  std::chrono::nanoseconds window_;
  std::function<bool()> stopping_;
  std::chrono::nanoseconds receive_timeout_{std::chrono::milliseconds(10)};
};

}  // namespace datalink::discovery
