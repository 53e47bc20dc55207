/*
 * Runs one radio search: a request datagram goes out, decoded replies are gathered until a
 * deadline, and a selector picks one of them or none. MsgSendingDiscoverer drives these steps and
 * passes its stop check on to the selector. The address filter runs on each reply as it arrives
 * and again inside LowestPingSelector, which therefore also copes with lists built elsewhere. A
 * new destination must be set before the search starts, because sending the request is its first
 * step.
 */
#include "discovery.h"

#include <arpa/inet.h>

#include <exception>
#include <set>
#include <utility>

#include "utility/log.h"
#include "utility/utility.h"

namespace datalink::discovery {
namespace {

// The largest UDP payload over IPv4: 65535 bytes less 20 of IP header and 8 of UDP header.
constexpr std::size_t kReplyBufferSize = 65507;
constexpr std::size_t kMaxLoggedText = 64;

bool is_ipv4_literal(const std::string& text) {
  in_addr parsed{};
  return text.size() <= 15 && inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

std::string cut(const std::string& text) {
  return text.size() > kMaxLoggedText ? text.substr(0, kMaxLoggedText) + "..." : text;
}

// Latencies are compared in whole milliseconds, as the ping tool reports them: 40.5 ms is 40 ms.
std::chrono::milliseconds whole_ms(std::chrono::microseconds latency) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(latency);
}

// Accepted when it answered and lies within max_ping.
bool within(std::chrono::microseconds latency, std::chrono::nanoseconds max_ping) {
  // The largest value marks a host that did not answer; it is refused here even when max_ping is
  // huge.
  if (latency == std::chrono::microseconds::max() || latency.count() < 0) return false;
  // Whole milliseconds on both sides (a latency in whole ms is within max_ping exactly when it is
  // within max_ping's whole ms), which also keeps the comparison clear of overflow.
  return whole_ms(latency) <= std::chrono::floor<std::chrono::milliseconds>(max_ping);
}

}  // namespace

SimpleMsgProvider::SimpleMsgProvider(net::Datagram message) : message_(std::move(message)) {}

net::Datagram SimpleMsgProvider::message() { return message_; }

void SimpleMsgProvider::set_option(const Option& option) {
  // The pointer form of dynamic_cast gives null for another kind of option instead of throwing.
  // Only the destination changes; the payload and source stay.
  if (auto* destination = dynamic_cast<const destination_address*>(&option)) {
    message_.destination.address = destination->address;
    message_.destination.port = destination->port;
  }
}

std::vector<Candidate> usable_candidates(const std::vector<Candidate>& candidates) {
  std::vector<Candidate> result;
  std::set<std::string> seen;
  for (const auto& candidate : candidates) {
    // The cap counts kept candidates, so rejected or repeated addresses do not use up places.
    if (result.size() == kMaxCandidates) break;
    if (!is_ipv4_literal(candidate.address)) {
      LOG_DEBUG("Ignoring discovery candidate with address \"{}\": not an IPv4 address",
                cut(candidate.address));
      continue;
    }
    if (!seen.insert(candidate.address).second) continue;
    result.push_back(candidate);
  }
  return result;
}

LowestPingSelector::LowestPingSelector(std::chrono::nanoseconds max_ping)
    : LowestPingSelector(max_ping, [](const std::string& host) { return get_ping_latency(host); }) {}

LowestPingSelector::LowestPingSelector(std::chrono::nanoseconds max_ping, LatencyFunction latency)
    : max_ping_(max_ping), latency_(std::move(latency)) {}

std::optional<Candidate> LowestPingSelector::select(const std::vector<Candidate>& candidates,
                                                    const std::function<bool()>& stopping) {
  auto usable = usable_candidates(candidates);
  // Without this exit the final usable[best] would index an empty vector.
  if (usable.empty()) return std::nullopt;
  std::size_t best = 0;
  auto best_latency = std::chrono::microseconds::max();
  for (std::size_t i = 0; i < usable.size(); ++i) {
    // Each ping can take seconds when the radio does not answer it.
    if (stopping && stopping()) return std::nullopt;
    auto latency = latency_(usable[i].address);
    LOG_DEBUG("Discovery candidate {} latency {} us", usable[i].address, latency.count());
    // The strict comparison keeps the earlier candidate on a tie: 40.9 ms followed by 40.2 ms are
    // both 40, so the first stays.
    if (whole_ms(latency) < whole_ms(best_latency)) {
      best = i;
      best_latency = latency;
    }
  }
  // When no host answered, best_latency still holds its starting maximum and is refused here.
  if (!within(best_latency, max_ping_)) return std::nullopt;
  return usable[best];
}

MsgSendingDiscoverer::MsgSendingDiscoverer(std::unique_ptr<net::Socket> socket,
                                           std::unique_ptr<MsgProvider> provider,
                                           std::unique_ptr<MsgDecoder> decoder,
                                           std::unique_ptr<Selector> selector,
                                           const std::chrono::nanoseconds& window,
                                           std::function<bool()> stopping)
    : socket_(std::move(socket)),
      provider_(std::move(provider)),
      decoder_(std::move(decoder)),
      selector_(std::move(selector)),
      window_(window),
      stopping_(std::move(stopping)) {}

std::optional<Candidate> MsgSendingDiscoverer::discover() {
  // A failed send shows as a window without answers.
  socket_->send(provider_->message());
  // Taken after the send, so time spent sending does not shorten the window; the steady clock
  // ignores changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + window_;
  std::vector<Candidate> candidates;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stopping_ && stopping_()) return std::nullopt;
    // Built anew each turn, so no bytes or addresses of the previous reply carry over.
    net::Datagram reply{{"0.0.0.0", 80}, {"0.0.0.0", 80}, std::vector<uint8_t>(kReplyBufferSize)};
    if (!socket_->receive(reply, receive_timeout_)) continue;
    // A decoder that throws costs only this reply; the window goes on.
    try {
      auto candidate = decoder_->decode(reply);
      // Replies beyond the cap are read (so the window drains them) but not kept.
      if (candidate && candidates.size() < kMaxCandidates) {
        // A list of one reuses the address filter. A radio that answers twice keeps its first
        // reply.
        auto usable = usable_candidates({*candidate});
        bool repeated = false;
        for (const auto& known : candidates) repeated = repeated || known.address == candidate->address;
        if (!usable.empty() && !repeated) candidates.push_back(std::move(*candidate));
      }
    } catch (const std::exception& e) {
      LOG_WARN("Discovery reply from {} could not be decoded: {}", reply.source, e.what());
    }
  }
  // Asked again because the deadline can end the loop after a stop that came during the last
  // receive.
  if (stopping_ && stopping_()) return std::nullopt;
  return selector_->select(candidates, stopping_);
}

void MsgSendingDiscoverer::set_option(const Option& option) { provider_->set_option(option); }

}  // namespace datalink::discovery
