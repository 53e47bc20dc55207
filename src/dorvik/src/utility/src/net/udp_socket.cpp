/*
 * Offers blocking send, receive and close on top of an asio UDP socket that belongs to the shared
 * io_context. A receive is posted to the I/O thread and the caller waits on a future for it; close
 * hands its work to the same thread, while send, bind and local_endpoint act directly on the
 * calling thread. The socket is held by shared_ptr, so a posted handler keeps it alive even when
 * the wrapper has been destroyed or moved from. The broadcast variant builds on this by switching
 * on socket options, which its bind does before the address is taken.
 */
#include "utility/net/udp_socket.h"

#include <boost/asio/post.hpp>
#include <exception>
#include <future>
#include <optional>
#include <utility>

#include "utility/net/io_context.h"

namespace net {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using error_code = boost::system::error_code;

// How long a caller waits for the I/O thread to finish a cancel or close. The thread only ever
// runs short handlers, so this is reached only when the process is going down.
constexpr std::chrono::seconds kIoThreadGrace{2};

// Accepts address literals only; a host name is not resolved but sets error and gives nullopt.
std::optional<udp::endpoint> to_udp_endpoint(const Endpoint& endpoint, error_code& error) {
  auto address = asio::ip::make_address(endpoint.address, error);
  if (error) return std::nullopt;
  return udp::endpoint(address, endpoint.port);
}

// Runs fn on the I/O thread and waits (bounded) for its result; runs it here when this is the
// I/O thread or the context has already stopped (unload).
template <typename Fn>
error_code run_on_io_thread(Fn fn) {
  auto& context = shared_io_context();
  // Waiting for the I/O thread from within itself could never succeed, and a stopped context would
  // not run a posted handler, so both cases call fn directly.
  if (context.get_executor().running_in_this_thread() || context.stopped()) return fn();
  // Shared with the handler because the wait below may give up first; a late set_value then still
  // finds a live promise.
  auto done = std::make_shared<std::promise<error_code>>();
  auto result = done->get_future();
  asio::post(context, [fn = std::move(fn), done]() mutable { done->set_value(fn()); });
  // timed_out does not mean fn was dropped: it stays queued and may still run later, so whatever
  // it captures must own its data.
  if (result.wait_for(kIoThreadGrace) != std::future_status::ready) return asio::error::timed_out;
  return result.get();
}

// One receive in flight. Shared with the completion handler so that an abandoned wait leaves
// nothing dangling.
struct ReceiveOperation {
  std::vector<uint8_t> buffer;
  udp::endpoint sender;
  error_code error;
  std::size_t size = 0;
  std::promise<void> done;
};

}  // namespace

std::string to_string(const Endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address, endpoint.port);
}

std::ostream& operator<<(std::ostream& out, const Endpoint& endpoint) { return out << to_string(endpoint); }

Endpoint broadcast_endpoint(uint16_t port) noexcept { return Endpoint{"255.255.255.255", port}; }

Endpoint any_endpoint(uint16_t port) noexcept { return Endpoint{"0.0.0.0", port}; }

// Opens and binds in one step, with the address family taken from the endpoint; an unparsable
// address or a failed bind throws.
UDPSocket::UDPSocket(const Endpoint& endpoint) {
  udp::endpoint bound(asio::ip::make_address(endpoint.address), endpoint.port);
  socket_ = std::make_shared<udp::socket>(shared_io_context(), bound);
}

// Opened for IPv4 but left unbound, so options can still be set before bind.
UDPSocket::UDPSocket() : socket_(std::make_shared<udp::socket>(shared_io_context(), udp::v4())) {}

UDPSocket::~UDPSocket() { close(); }

UDPSocket::UDPSocket(UDPSocket&& other) noexcept
    : Socket(std::move(other)), socket_(std::move(other.socket_)) {}

UDPSocket& UDPSocket::operator=(UDPSocket&& other) noexcept {
  if (this != &other) {
    // The old socket is closed first, which also ends a receive still waiting on it; other is left
    // with a null socket_, which the methods here check for.
    close();
    socket_ = std::move(other.socket_);
  }
  return *this;
}

void UDPSocket::bind(const Endpoint& endpoint) {
  // Must come before the bind, since the option has no effect on a bind already made.
  if (!set_option(asio::socket_base::reuse_address(true)))
    throw socket_error("Failed to set reuse_address option");
  error_code error;
  // A parse failure skips the bind and leaves its reason in error, so one check covers both
  // failures.
  if (auto bound = to_udp_endpoint(endpoint, error)) socket_->bind(*bound, error);
  if (error)
    throw socket_error("Couldn't bind socket to \"" + to_string(endpoint) + "\" with: " + error.message());
}

bool UDPSocket::send(const Datagram& datagram) {
  if (!socket_) return false;
  error_code error;
  auto destination = to_udp_endpoint(datagram.destination, error);
  if (!destination) return false;
  std::size_t sent = socket_->send_to(asio::buffer(datagram.data), *destination, 0, error);
  if (error) {
    LOG_TRACE("Sending to {} failed: {}", datagram.destination, error.message());
    return false;
  }
  return sent == datagram.data.size();
}

// The size of datagram.data on entry is the largest payload accepted, and success shrinks it to
// the received length, so resize it before reusing the object. Call this from a thread other than
// the I/O thread, which could not start the posted receive while it waits here.
bool UDPSocket::receive(Datagram& datagram, const std::chrono::nanoseconds& timeout) {
  try {
    // A local copy keeps the socket object alive through the wait, even if this wrapper is closed
    // or moved from meanwhile.
    auto socket = socket_;
    if (!socket || !socket->is_open()) return false;
    auto operation = std::make_shared<ReceiveOperation>();
    // One byte more than accepted: Linux cuts a longer datagram silently, so a full buffer means
    // the datagram did not fit.
    const std::size_t limit = datagram.data.size();
    operation->buffer.resize(limit + 1);
    auto completed = operation->done.get_future();
    asio::post(shared_io_context(), [socket, operation] {
      socket->async_receive_from(asio::buffer(operation->buffer), operation->sender,
                                 [operation](const error_code& error, std::size_t size) {
                                   operation->error = error;
                                   operation->size = size;
                                   operation->done.set_value();
                                 });
    });
    if (completed.wait_for(timeout) != std::future_status::ready) {
      // A datagram that completed meanwhile is still delivered below; the cancel only ends a
      // receive that is still waiting.
      asio::post(shared_io_context(), [socket] {
        error_code ignored;
        socket->cancel(ignored);
      });
      if (completed.wait_for(kIoThreadGrace) != std::future_status::ready) return false;
    }
    if (operation->error) {
      // An abort is the normal result of the time-out above or of a concurrent close, so it is not
      // logged.
      if (operation->error != asio::error::operation_aborted)
        LOG_TRACE("Receive failed: {}", operation->error.message());
      return false;
    }
    // With a limit of 1500 the buffer holds 1501 bytes: a size of 1500 passes, while 1501 means at
    // least one byte too many.
    if (operation->size > limit) {
      LOG_DEBUG("Dropped a datagram from {}:{} larger than {} bytes", operation->sender.address().to_string(),
                operation->sender.port(), limit);
      return false;
    }
    error_code error;
    auto local = socket->local_endpoint(error);
    if (error) return false;
    operation->buffer.resize(operation->size);
    datagram.data = std::move(operation->buffer);
    datagram.source = Endpoint{operation->sender.address().to_string(), operation->sender.port()};
    datagram.destination = Endpoint{local.address().to_string(), local.port()};
    return true;
  } catch (const std::exception& e) {
    LOG_ERROR("Receive failed: {}", e.what());
    return false;
  }
}

// May be called repeatedly: a null or already closed socket counts as success. socket_ is kept, so
// later calls meet a closed socket.
bool UDPSocket::close() {
  try {
    auto socket = socket_;
    if (!socket) return true;
    // Cancel and close on the I/O thread, where the completions of this socket run.
    error_code error = run_on_io_thread([socket]() -> error_code {
      if (!socket->is_open()) return {};
      error_code cancel_error, close_error;
      socket->cancel(cancel_error);
      socket->close(close_error);
      return close_error;
    });
    if (error) LOG_TRACE("Closing socket failed: {}", error.message());
    return !error;
  } catch (const std::exception& e) {
    LOG_ERROR("Closing socket failed: {}", e.what());
    return false;
  }
}

Endpoint UDPSocket::local_endpoint() {
  // Preset so that a null socket_ takes the same throwing path as a failed query.
  error_code error = asio::error::bad_descriptor;
  udp::endpoint local;
  if (socket_) local = socket_->local_endpoint(error);
  if (error) throw socket_error("Couldn't get local address: " + error.message());
  return Endpoint{local.address().to_string(), local.port()};
}

BroadcastSocket::BroadcastSocket() : UDPSocket() {
  enable_reuse_address();
  enable_broadcast();
}

// The base constructor has already bound the socket; broadcast, unlike address reuse, can still be
// enabled afterwards.
BroadcastSocket::BroadcastSocket(const Endpoint& endpoint) : UDPSocket(endpoint) { enable_broadcast(); }

void BroadcastSocket::bind(const Endpoint& endpoint) {
  enable_reuse_address();
  enable_broadcast();
  UDPSocket::bind(endpoint);
}

void BroadcastSocket::enable_reuse_address() {
  asio::socket_base::reuse_address option;
  if (!get_option(option)) throw socket_error("Failed to get reuse_address option");
  if (!option.value() && !set_option(asio::socket_base::reuse_address(true)))
    throw socket_error("Failed to set reuse_address option");
}

void BroadcastSocket::enable_broadcast() {
  asio::socket_base::broadcast option;
  if (!get_option(option)) throw socket_error("Failed to get broadcast option");
  if (!option.value() && !set_option(asio::socket_base::broadcast(true)))
    throw socket_error("Failed to set broadcast option");
}

}  // namespace net
