#pragma once

// A socket that sends each datagram out of every local IPv4 network separately, so that a
// limited broadcast (255.255.255.255) reaches radios on every attached link whichever interface
// the routing table would pick. It follows interface changes by itself: before each send it
// compares the current broadcast-interface list with the one it sends on and rebuilds it.
//
// One socket bound to 0.0.0.0 and the port does everything: it sends once per interface with
// that interface's address as the source (so replies come back to the interface address and
// port) and it receives both the unicast and the broadcast replies. Sockets bound to the
// interface addresses would take the unicast replies away from the receiving socket on Linux.

#include <cstdint>
#include <string>
#include <vector>

#include "utility/net/udp_socket.h"

namespace net {

class L2BroadcastSocket : public Socket {
 public:
  // Bound to 0.0.0.0 and port at once; throws socket_error.
  explicit L2BroadcastSocket(uint16_t port);
  ~L2BroadcastSocket() override;

  // Only the port of endpoint is used: rebinds the receiving socket to 0.0.0.0 and that port
  // and rebuilds the interface list. Throws socket_error.
  void bind(const Endpoint& endpoint) override;
  // Sends datagram once per broadcast interface, each time from that interface's address.
  // Tries every interface; false when any one failed, or after close. True when there is no
  // broadcast interface (nothing is sent). Never throws.
  bool send(const Datagram& datagram) override;
  // Receives on the 0.0.0.0 socket, as UDPSocket::receive.
  bool receive(Datagram& datagram, const std::chrono::nanoseconds& timeout) override;
  bool close() override;
  // 0.0.0.0 and the port. Throws socket_error.
  Endpoint local_endpoint() override;

  // Whether the broadcast-interface list differs from the one sends go out on. Never throws.
  bool interfaces_changed();
  // Takes the current broadcast-interface list (the receiving socket and its port stay).
  // Never throws.
  void recreate_sockets();

 private:
  struct Interface {
    std::string ip;
    unsigned index = 0;  // 0 when the system does not know the name: the source picks the link
  };

  std::vector<Interface> current_interfaces() const;

  BroadcastSocket main_;
  std::vector<Interface> interfaces_;
};

}  // namespace net
