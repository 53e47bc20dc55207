#include "utility/net/secure_websocket.h"

#include <fmt/chrono.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <mutex>
#include <string>

#include "utility/log.h"
#include "utility/net/io_context.h"

namespace net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

// The close handshake and the TLS close together take at most this long (or `timeout` when that is
// shorter): a peer that never answers them must not hold its owner's stop; then the connection is
// dropped.
constexpr std::chrono::milliseconds kCloseDeadline{500};

ssl::context make_tls_context() {
  ssl::context context(ssl::context::tls_client);
  // The TLS library's default protocol range; radios present self-signed certificates, so the
  // server is not verified.
  context.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  context.set_verify_mode(ssl::verify_none);
  return context;
}

// One connection: its TLS context and the stream that refers to it. Touched only on the strand
// once created; released on the strand too, so no handler of it runs concurrently with its end.
struct Connection {
  explicit Connection(const Strand& strand) : tls(make_tls_context()), stream(strand, tls) {}

  tcp::socket& socket() { return beast::get_lowest_layer(stream).socket(); }
  beast::tcp_stream& tcp_stream() { return beast::get_lowest_layer(stream); }

  ssl::context tls;
  ws::stream<beast::ssl_stream<beast::tcp_stream>> stream;
  bool step_running = false;  // a step of connect, write or read is in flight
};

}  // namespace

class SecureWebsocket::impl {
 public:
  impl(std::chrono::nanoseconds timeout, std::chrono::nanoseconds idle_timeout)
      : timeout_(timeout),
        idle_timeout_(idle_timeout),
        strand_(asio::make_strand(shared_io_context())),
        resolver_(strand_) {}

  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  ~impl() {
    try {
      // Nothing to close is the normal end (never connected, or closed already): no error.
      if (has_connection()) close();
    } catch (const std::exception& error) {
      LOG_ERROR("Exception in SecureWebsocket::impl destructor: {}", error.what());
    } catch (...) {
      LOG_ERROR("Unknown exception in SecureWebsocket::impl destructor");
    }
  }

  bool has_connection() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_ != nullptr;
  }

  bool is_connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      return is_open();
    } catch (const std::exception& error) {
      LOG_TRACE("Websocket state unknown: {}", error.what());
      return false;
    }
  }

  void connect(const http::Url& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    release(replace_connection(std::make_shared<Connection>(strand_)));
    auto connection = connection_;
    const auto start = std::chrono::steady_clock::now();

    const auto endpoints = resolve(url);

    auto remaining = get_remaining_timeout(start);
    const auto address = connect_socket(connection, endpoints, remaining).address().to_string();

    remaining = get_remaining_timeout(start);
    auto error = run_step_on_strand(connection, remaining, [connection, remaining, address](auto done) {
      connection->tcp_stream().expires_after(remaining);
      // The radios expect the numeric address as server name.
      if (SSL_set_tlsext_host_name(connection->stream.next_layer().native_handle(), address.c_str()) != 1)
        LOG_TRACE("Failed to set SNI Hostname");
      connection->stream.next_layer().async_handshake(ssl::stream_base::client, std::move(done));
    });
    if (error) throw_error("SSL handshake", error);

    remaining = get_remaining_timeout(start);
    auto websocket_handshake = [connection, remaining, address, path = url.path,
                                idle_timeout = idle_timeout_](auto done) {
      ws::stream_base::timeout options{};
      options.handshake_timeout = remaining;
      options.idle_timeout = idle_timeout;
      options.keep_alive_pings = true;
      connection->stream.set_option(options);
      connection->stream.read_message_max(kMaxMessageBytes);
      connection->stream.async_handshake(address, path, [connection, done = std::move(done)](error_code ec) {
        // From here on each operation sets its own deadline; a spent one must not hit the pings.
        if (!ec) connection->tcp_stream().expires_never();
        done(ec);
      });
    };
    error = run_step_on_strand(connection, remaining, std::move(websocket_handshake));
    if (error) throw_error("Websocket handshake", error);
  }

  void write(std::string_view message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!is_open()) throw websocket_error("Not connected");
    auto text = std::make_shared<std::string>(message);
    const auto error = run_step_on_strand(
        connection_, timeout_, [connection = connection_, text, timeout = timeout_](auto done) {
          connection->tcp_stream().expires_after(timeout);
          connection->stream.text(true);
          connection->stream.async_write(
              asio::buffer(*text), [connection, text, done = std::move(done)](error_code ec, std::size_t) {
                connection->tcp_stream().expires_never();
                done(ec);
              });
        });
    if (error) throw_error("Writing to websocket", error);
  }

  std::vector<uint8_t> read() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!is_open()) throw websocket_error("Not connected");
    auto buffer = std::make_shared<beast::flat_buffer>();
    const auto error = run_step_on_strand(
        connection_, timeout_, [connection = connection_, buffer, timeout = timeout_](auto done) {
          connection->tcp_stream().expires_after(timeout);
          connection->stream.async_read(
              *buffer, [connection, buffer, done = std::move(done)](error_code ec, std::size_t) {
                connection->tcp_stream().expires_never();
                done(ec);
              });
        });
    if (error) throw_error("Reading data", error);
    const auto data = buffer->cdata();
    const auto* begin = static_cast<const uint8_t*>(data.data());
    return std::vector<uint8_t>(begin, begin + data.size());
  }

  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connection_) throw websocket_error("Not connected");
    const auto deadline =
        std::chrono::steady_clock::now() + std::min<std::chrono::nanoseconds>(timeout_, kCloseDeadline);
    error_code close_error;
    // A connection the peer (or a failed step) already ended has no close frame to send; it is
    // only released.
    if (is_open()) {
      const auto left = time_left(deadline);
      close_error = run_on_strand(left, [connection = connection_, left](auto done) {
        connection->tcp_stream().expires_after(left);
        connection->stream.async_close(ws::close_code::normal, std::move(done));
      });
      if (close_error == ws::error::closed) close_error = {};
    }
    // The TLS close in what is left of the deadline (failures ignored), then the socket.
    const auto left = time_left(deadline);
    run_on_strand(left, [connection = connection_, left](auto done) {
      if (left <= std::chrono::nanoseconds::zero()) {
        connection->tcp_stream().close();
        done(asio::error::timed_out);
        return;
      }
      connection->tcp_stream().expires_after(left);
      connection->stream.next_layer().async_shutdown([connection, done = std::move(done)](error_code ec) {
        error_code ignored;
        connection->socket().close(ignored);
        done(ec);
      });
    });
    release(replace_connection(nullptr));
    if (close_error) throw_error("Closing websocket", close_error);
  }

  void cancel() {
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard<std::mutex> lock(connection_mutex_);
      *cancelled_ = true;
      connection = connection_;
    }
    // On the strand, after every step already started there: a step started before the flag was
    // set is in flight by then and its connection is dropped (cancelling only the socket's pending
    // operation would miss the next one of a composed step); one started later sees the flag. An
    // idle connection stays intact for close.
    if (connection)
      asio::post(strand_, [connection] {
        if (connection->step_running) connection->tcp_stream().close();
      });
  }

 private:
  // A step whose own expiry has passed completes at once on a running I/O thread; this margin
  // only ends the wait when the I/O thread no longer runs (the process is ending).
  static constexpr std::chrono::seconds kCompletionMargin{5};

  // Starts `initiate` on the strand with a completion that takes the error code (further
  // arguments ignored) and waits for it up to the step's expiry plus a margin. `initiate` holds
  // what it needs by value, so a wait given up leaves nothing dangling.
  template <class Initiate>
  error_code run_on_strand(std::chrono::nanoseconds expiry, Initiate initiate) {
    auto promise = std::make_shared<std::promise<error_code>>();
    auto future = promise->get_future();
    asio::post(strand_, [initiate = std::move(initiate), promise]() mutable {
      initiate([promise](error_code ec, auto&&...) { promise->set_value(ec); });
    });
    if (future.wait_for(std::min(expiry, std::chrono::nanoseconds(std::chrono::hours(24))) +
                        kCompletionMargin) != std::future_status::ready)
      return asio::error::timed_out;
    return future.get();
  }

  // run_on_strand for a step of connect, write or read on `connection`: once cancel was asked it
  // fails at once, and while it runs cancel can find it (the completion runs on the strand too).
  template <class Initiate>
  error_code run_step_on_strand(const std::shared_ptr<Connection>& connection,
                                std::chrono::nanoseconds expiry, Initiate initiate) {
    return run_on_strand(
        expiry, [cancelled = cancelled_, connection, initiate = std::move(initiate)](auto done) mutable {
          if (*cancelled) {
            done(error_code(asio::error::operation_aborted));
            return;
          }
          connection->step_running = true;
          initiate([connection, done = std::move(done)](error_code ec, auto&&...) {
            connection->step_running = false;
            done(ec);
          });
        });
  }

  static std::chrono::nanoseconds time_left(std::chrono::steady_clock::time_point deadline) {
    return std::max(std::chrono::nanoseconds::zero(), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
  }

  // Under the mutex; connection_mutex_ makes the swap visible to cancel, which takes no other lock.
  std::shared_ptr<Connection> replace_connection(std::shared_ptr<Connection> next) {
    std::lock_guard<std::mutex> lock(connection_mutex_);
    return std::exchange(connection_, std::move(next));
  }

  // Under the mutex. The stream's state belongs to the strand.
  bool is_open() const {
    if (!connection_) return false;
    std::packaged_task<bool()> task([connection = connection_] { return connection->stream.is_open(); });
    auto future = task.get_future();
    asio::post(strand_, std::move(task));
    return future.wait_for(kCompletionMargin) == std::future_status::ready && future.get();
  }

  // Name resolution has no deadline of its own and cannot be cut short (the system resolver runs
  // to its end); its time counts against the connect budget. Radios are named by address.
  tcp::resolver::results_type resolve(const http::Url& url) {
    using Result = std::pair<error_code, tcp::resolver::results_type>;
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    asio::post(strand_, [this, host = url.host, port = std::to_string(url.port), promise] {
      if (*cancelled_) {
        promise->set_value({asio::error::operation_aborted, {}});
        return;
      }
      resolver_.async_resolve(host, port, [promise](error_code ec, tcp::resolver::results_type results) {
        promise->set_value({ec, std::move(results)});
      });
    });
    auto [error, results] = future.get();
    if (error) throw_error("Hostname resolution", error);
    return results;
  }

  tcp::endpoint connect_socket(const std::shared_ptr<Connection>& connection,
                               const tcp::resolver::results_type& endpoints,
                               std::chrono::nanoseconds remaining) {
    auto connected = std::make_shared<tcp::endpoint>();
    const auto error =
        run_step_on_strand(connection, remaining, [connection, endpoints, remaining, connected](auto done) {
          connection->tcp_stream().expires_after(remaining);
          connection->tcp_stream().async_connect(
              endpoints, [connected, done = std::move(done)](error_code ec, const tcp::endpoint& endpoint) {
                *connected = endpoint;
                done(ec);
              });
        });
    if (error) throw_error("Connecting to socket", error);
    return *connected;
  }

  std::chrono::nanoseconds get_remaining_timeout(std::chrono::steady_clock::time_point start) const {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto remaining = timeout_ - std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
    LOG_TRACE("Remaining timeout: {}", remaining);
    if (remaining < std::chrono::nanoseconds{1}) throw websocket_error("Timeout reached");
    return remaining;
  }

  [[noreturn]] static void throw_error(const char* step, const error_code& error) {
    auto text = fmt::format("{} failed with: {}", step, error.message());
    LOG_TRACE("{}", text);
    throw websocket_error(text);
  }

  // Ends a connection on the strand, after any handler of it still queued there.
  void release(std::shared_ptr<Connection> connection) {
    if (connection)
      asio::post(strand_, [connection = std::move(connection)]() mutable { connection.reset(); });
  }

  mutable std::mutex mutex_;
  std::chrono::nanoseconds timeout_;
  std::chrono::nanoseconds idle_timeout_;
  std::mutex connection_mutex_;  // held only to swap or copy connection_, never while waiting
  std::shared_ptr<Connection> connection_;
  // Set by cancel; shared with the steps queued on the strand, which may outlive a wait.
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  Strand strand_;
  tcp::resolver resolver_;
};

SecureWebsocket::SecureWebsocket(std::chrono::nanoseconds timeout, std::chrono::nanoseconds idle_timeout)
    : impl_(std::make_unique<impl>(timeout, idle_timeout)) {}

SecureWebsocket::~SecureWebsocket() = default;

bool SecureWebsocket::is_connected() const { return impl_->is_connected(); }

void SecureWebsocket::connect(const http::Url& url) { impl_->connect(url); }

void SecureWebsocket::write(std::string_view message) { impl_->write(message); }

std::vector<uint8_t> SecureWebsocket::read() { return impl_->read(); }

void SecureWebsocket::close() { impl_->close(); }

void SecureWebsocket::cancel() { impl_->cancel(); }

}  // namespace net
