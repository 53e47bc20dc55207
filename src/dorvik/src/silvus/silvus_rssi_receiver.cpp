#include "silvus/silvus_rssi_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "utility/log.h"
#include "utility/log_limiter.h"
#include "utility/utility.h"

namespace {

using Datagram = std::array<uint8_t, kSilvusRssiBufferSize>;

// The receiving thread looks at its stop request at least this often, even without a wake-up.
constexpr int kPollMilliseconds = 1000;
// Receive time-out of the socket itself: its reads never block, this only bounds a stray one.
constexpr long kReceiveTimeoutMicroseconds = 200 * 1000;

std::string address_text(uint32_t network_order) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = network_order;
  ::inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

}  // namespace

struct SilvusRssiSubscription::Mailbox {
  bool radio_known = false;
  uint32_t radio = 0;  // network byte order
  Datagram data{};
  std::size_t size = 0;
  uint64_t arrived = 0;  // datagrams delivered here
  uint64_t taken = 0;    // the value of arrived when the last one was taken
  std::condition_variable cv;
};

// The socket of one port and the thread receiving on it.
class SilvusRssiReceiver {
 public:
  using Mailbox = SilvusRssiSubscription::Mailbox;

  // Null when the socket or the thread cannot be made (logged).
  static std::unique_ptr<SilvusRssiReceiver> open(uint16_t port);
  ~SilvusRssiReceiver();
  SilvusRssiReceiver(const SilvusRssiReceiver&) = delete;
  SilvusRssiReceiver& operator=(const SilvusRssiReceiver&) = delete;

  std::mutex mutex;  // the mailboxes and their contents
  std::vector<Mailbox*> mailboxes;

 private:
  SilvusRssiReceiver(uint16_t port, int socket_fd, int wake_fd)
      : port(port), socket_fd(socket_fd), wake_fd(wake_fd) {}
  void run();
  void receive_all(Datagram& incoming);

  const uint16_t port;
  const int socket_fd;
  const int wake_fd;  // an eventfd written to end the thread's wait
  std::atomic<bool> stopping{false};
  utility::logging::LogLimiter foreign_lines;  // a sender that floods the port is logged sparingly
  std::thread thread;
};

namespace {

// Receivers by port. Never destroyed: a driver that is still running at exit may still leave.
struct Registry {
  std::mutex mutex;
  std::map<uint16_t, std::unique_ptr<SilvusRssiReceiver>> receivers;
};

Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

std::unique_ptr<SilvusRssiReceiver> SilvusRssiReceiver::open(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG_ERROR("Cannot open socket");
    return nullptr;
  }
  // Options before bind, so the reuse applies to this bind.
  timeval timeout{};
  timeout.tv_usec = static_cast<suseconds_t>(kReceiveTimeoutMicroseconds);
  const int reuse = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
    LOG_ERROR("Error in setsockopt");
    ::close(fd);
    return nullptr;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    LOG_ERROR("Socket bind error");
    ::close(fd);
    return nullptr;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    LOG_ERROR("Silvus: cannot make the RSSI receiver's wake-up: {}", std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<SilvusRssiReceiver> receiver(new SilvusRssiReceiver(port, fd, wake));
  try {
    receiver->thread = std::thread(&SilvusRssiReceiver::run, receiver.get());
  } catch (const std::system_error& e) {
    LOG_ERROR("Silvus: cannot start the RSSI receiver: {}", e.what());
    return nullptr;  // the destructor closes both descriptors
  }
  return receiver;
}

SilvusRssiReceiver::~SilvusRssiReceiver() {
  stopping = true;
  const uint64_t one = 1;
  // Only an overflowing counter could refuse the write; the poll time-out ends the wait then.
  [[maybe_unused]] const ssize_t written = ::write(wake_fd, &one, sizeof(one));
  // The thread never destroys a receiver, so this is never a self-join.
  if (thread.joinable()) thread.join();
  ::close(socket_fd);
  ::close(wake_fd);
}

void SilvusRssiReceiver::run() {
  set_thread_name("SilvusRssi" + std::to_string(port));
  Datagram incoming{};
  while (!stopping) {
    pollfd fds[2] = {{socket_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, kPollMilliseconds);
    if (ready < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("Silvus: waiting for RSSI reports failed: {}", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // not a busy loop on a lasting error
      continue;
    }
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR)) != 0) receive_all(incoming);
  }
}

void SilvusRssiReceiver::receive_all(Datagram& incoming) {
  while (!stopping) {
    incoming.fill(0);
    sockaddr_in source{};
    socklen_t source_size = sizeof(source);
    const ssize_t n = ::recvfrom(socket_fd, incoming.data(), incoming.size(), MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&source), &source_size);
    // Nothing more queued, or an error reported for the socket (taken by this read): wait again.
    if (n < 0) return;
    const std::size_t size = std::min(static_cast<std::size_t>(n), incoming.size());
    bool delivered = false;
    {
      std::lock_guard lock(mutex);
      for (Mailbox* mailbox : mailboxes) {
        if (!mailbox->radio_known || mailbox->radio != source.sin_addr.s_addr) continue;
        mailbox->data = incoming;
        mailbox->size = size;
        ++mailbox->arrived;
        mailbox->cv.notify_all();
        delivered = true;
      }
    }
    if (delivered) continue;
    const std::string sender = address_text(source.sin_addr.s_addr);
    if (foreign_lines.admit_line(sender, spdlog::level::debug, "ignored datagrams"))
      LOG_DEBUG("Silvus: ignoring a datagram from {}", sender);
  }
}

SilvusRssiSubscription::SilvusRssiSubscription(SilvusRssiReceiver& receiver, uint16_t port)
    : receiver(receiver), port(port), mailbox(std::make_unique<Mailbox>()) {}

std::unique_ptr<SilvusRssiSubscription> SilvusRssiSubscription::open(uint16_t port) {
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  auto found = all.receivers.find(port);
  if (found == all.receivers.end()) {
    auto receiver = SilvusRssiReceiver::open(port);
    if (!receiver) return nullptr;
    found = all.receivers.emplace(port, std::move(receiver)).first;
  }
  std::unique_ptr<SilvusRssiSubscription> subscription(new SilvusRssiSubscription(*found->second, port));
  std::lock_guard receiver_lock(found->second->mutex);
  found->second->mailboxes.push_back(subscription->mailbox.get());
  return subscription;
}

SilvusRssiSubscription::~SilvusRssiSubscription() {
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  bool last = false;
  {
    std::lock_guard receiver_lock(receiver.mutex);
    auto& boxes = receiver.mailboxes;
    boxes.erase(std::remove(boxes.begin(), boxes.end(), mailbox.get()), boxes.end());
    last = boxes.empty();
  }
  // Closed under the registry lock, so a driver starting now finds the port free rather than
  // bound twice. The receiving thread never takes this lock, so joining it here cannot wait on it.
  if (last) all.receivers.erase(port);
}

void SilvusRssiSubscription::set_radio(const std::string& address) {
  in_addr parsed{};
  const bool known = ::inet_pton(AF_INET, address.c_str(), &parsed) == 1;
  std::lock_guard lock(receiver.mutex);
  mailbox->radio_known = known;
  mailbox->radio = parsed.s_addr;
}

bool SilvusRssiSubscription::take(std::array<uint8_t, kSilvusRssiBufferSize>& buffer, std::size_t& size,
                                  std::chrono::milliseconds timeout, const std::atomic<bool>& stop) {
  std::unique_lock lock(receiver.mutex);
  const bool fresh =
      mailbox->cv.wait_for(lock, timeout, [&] { return stop.load() || mailbox->arrived != mailbox->taken; });
  if (!fresh || stop) return false;
  buffer = mailbox->data;
  size = mailbox->size;
  mailbox->taken = mailbox->arrived;
  return true;
}
