/*
 * Sends one IPv4 datagram whose source address and outgoing interface are chosen per call, leaving
 * the socket's own binding unchanged. The choice travels as a control message beside the payload,
 * and the send is tried again after waiting for buffer room. The name lookup supplies the
 * interface index that the send takes.
 */
#include "datagram_from.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace utility::platform {

unsigned interface_index(const std::string& name) {
  // IF_NAMESIZE counts the terminating NUL, so with 16 the longest valid name has 15 characters.
  if (name.empty() || name.size() >= IF_NAMESIZE) return 0;
  return ::if_nametoindex(name.c_str());
}

int send_datagram_from(int descriptor, uint32_t source, unsigned index, uint32_t destination, uint16_t port,
                       const uint8_t* data, std::size_t size, std::size_t& sent) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(destination);

  iovec payload{};
  payload.iov_base = const_cast<uint8_t*>(data);
  payload.iov_len = size;

  // IP_PKTINFO picks the outgoing interface and the source address for this datagram only.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = sizeof(to);
  message.msg_iov = &payload;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = IPPROTO_IP;
  header->cmsg_type = IP_PKTINFO;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE includes in the buffer size.
  header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_ifindex = static_cast<int>(index);
  info.ipi_spec_dst.s_addr = htonl(source);
  std::memcpy(CMSG_DATA(header), &info, sizeof(info));

  // The descriptor is non-blocking (its receives run asynchronously); wait a little for room.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t result = ::sendmsg(descriptor, &message, MSG_NOSIGNAL);
    if (result >= 0) {
      sent = static_cast<std::size_t>(result);
      return 0;
    }
    if (errno == EINTR) {
      // Cancels the loop's increment, so an interrupted call does not use up an attempt.
      --attempt;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    pollfd ready{descriptor, POLLOUT, 0};
    if (::poll(&ready, 1, 1000) < 0 && errno != EINTR) return errno;
  }
  return EAGAIN;
}

}  // namespace utility::platform
