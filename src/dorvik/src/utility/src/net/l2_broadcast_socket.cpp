/*
 * Sends a datagram once through each local broadcast network, from that network's own address and
 * interface, and receives on the same socket. bind sets up the socket and the interface list. send
 * refreshes the list when the system's networks have changed, without touching the socket, and
 * close clears the list along with closing the socket.
 */
#include "utility/net/l2_broadcast_socket.h"

#include <boost/asio/ip/address_v4.hpp>
#include <exception>
#include <set>
#include <system_error>
#include <utility>

#include "../platform/linux/datagram_from.h"
#include "utility/log.h"
#include "utility/utility.h"

namespace net {
namespace {

// The local IPv4 networks a broadcast can leave by: interfaces without a broadcast address
// (loopback) are left out, and of entries sharing a broadcast address only the first is kept.
std::vector<NetworkInterface> get_broadcast_interfaces() {
  std::vector<NetworkInterface> result;
  std::set<std::string> seen;
  for (auto& entry : get_network_interfaces()) {
    if (!entry.broadcast) continue;
    // Two addresses of one adapter in the same subnet share a broadcast address; keeping both
    // would put every datagram on that network twice.
    if (!seen.insert(*entry.broadcast).second) continue;
    result.push_back(std::move(entry));
  }
  return result;
}

BroadcastSocket make_bound_broadcast_socket(uint16_t port) {
  BroadcastSocket socket;
  // Has to come before bind, or a port still held by the previous socket would be refused.
  if (!socket.set_option(boost::asio::socket_base::reuse_address(true)))
    throw socket_error("Failed to set reuse address option");
  socket.bind(any_endpoint(port));
  return socket;
}

}  // namespace

L2BroadcastSocket::L2BroadcastSocket(uint16_t port) { bind(any_endpoint(port)); }

L2BroadcastSocket::~L2BroadcastSocket() = default;

std::vector<L2BroadcastSocket::Interface> L2BroadcastSocket::current_interfaces() const {
  std::vector<Interface> result;
  for (const auto& entry : get_broadcast_interfaces())
    result.push_back(Interface{entry.ip, utility::platform::interface_index(entry.name)});
  return result;
}

// Only the port of the endpoint counts; its address is ignored. The new socket is bound before it
// replaces main_, so a bind that throws leaves the old one in place.
void L2BroadcastSocket::bind(const Endpoint& endpoint) {
  // Both sockets have reuse-address on, so the new one binds while the old one holds the port.
  main_ = make_bound_broadcast_socket(endpoint.port);
  interfaces_ = current_interfaces();
}

// Compares position by position, so the same networks in another order also count as a change,
// which merely costs a refresh. If the networks can't be read, it reports no change and send goes
// on with the list it has.
bool L2BroadcastSocket::interfaces_changed() {
  try {
    auto now = current_interfaces();
    if (now.size() != interfaces_.size()) return true;
    for (std::size_t i = 0; i < now.size(); ++i)
      if (now[i].ip != interfaces_[i].ip || now[i].index != interfaces_[i].index) return true;
    return false;
  } catch (const std::exception& e) {
    LOG_ERROR("Couldn't read the network interfaces: {}", e.what());
    return false;
  }
}

void L2BroadcastSocket::recreate_sockets() {
  // The receiving socket is bound to the any-address and does not depend on the interfaces;
  // keeping it keeps the replies already queued on it.
  try {
    // Assigned only once the new list is complete: an exception leaves the old one usable.
    interfaces_ = current_interfaces();
  } catch (const std::exception& e) {
    LOG_ERROR("Couldn't rebind sockets! (This is a bug!): {}", e.what());
  }
}

// True means that no network in the list failed. A failure doesn't stop the loop: if the second of
// three networks is down, the first and third still get the datagram and the result is false.
bool L2BroadcastSocket::send(const Datagram& datagram) {
  try {
    auto socket = main_.socket_;
    if (!socket || !socket->is_open()) return false;
    if (interfaces_changed()) recreate_sockets();
    boost::system::error_code error;
    // The destination must be a numeric IPv4 address; a host name is not resolved and makes send
    // return false.
    auto destination = boost::asio::ip::make_address_v4(datagram.destination.address, error);
    if (error) return false;
    bool all_sent = true;
    for (const auto& link : interfaces_) {
      auto source = boost::asio::ip::make_address_v4(link.ip, error);
      std::size_t sent = 0;
      // A source address that doesn't parse becomes EINVAL, so it is logged and counted like a
      // failed send.
      int failure = error ? EINVAL
                          : utility::platform::send_datagram_from(
                                socket->native_handle(), source.to_uint(), link.index, destination.to_uint(),
                                datagram.destination.port, datagram.data.data(), datagram.data.size(), sent);
      if (failure != 0 || sent != datagram.data.size()) {
        LOG_DEBUG(
            "Sending to {} from {} failed: {}", datagram.destination, link.ip,
            failure != 0 ? std::error_code(failure, std::system_category()).message() : "datagram cut short");
        all_sent = false;
      }
    }
    return all_sent;
  } catch (const std::exception& e) {
    LOG_ERROR("Sending to {} failed: {}", datagram.destination, e.what());
    return false;
  }
}

bool L2BroadcastSocket::receive(Datagram& datagram, const std::chrono::nanoseconds& timeout) {
  return main_.receive(datagram, timeout);
}

bool L2BroadcastSocket::close() {
  interfaces_.clear();
  return main_.close();
}

Endpoint L2BroadcastSocket::local_endpoint() { return main_.local_endpoint(); }

}  // namespace net
