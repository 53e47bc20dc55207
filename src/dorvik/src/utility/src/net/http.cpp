#include "utility/net/http.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>

#include "utility/log.h"
#include "utility/net/io_context.h"

namespace net::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The TLS close after an exchange runs once the response is handed back, and a radio that never
// answers the close notification may hold it only this long.
constexpr std::chrono::milliseconds kShutdownDeadline{1000};

const std::map<Method, bhttp::verb>& verb_table() {
  static const std::map<Method, bhttp::verb> table{{Method::GET, bhttp::verb::get},
                                                   {Method::HEAD, bhttp::verb::head},
                                                   {Method::POST, bhttp::verb::post},
                                                   {Method::PUT, bhttp::verb::put},
                                                   {Method::OPTIONS, bhttp::verb::options}};
  return table;
}

const std::map<Header, bhttp::field>& field_table() {
  static const std::map<Header, bhttp::field> table{{Header::CONTENT_TYPE, bhttp::field::content_type},
                                                    {Header::COOKIE, bhttp::field::cookie}};
  return table;
}

std::unique_ptr<ssl::context> make_tls_context(const std::string& pem_bundle) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  // The radios' web servers are reached with TLS 1.2 only.
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context->native_handle(), TLS1_2_VERSION);
  if (pem_bundle.empty()) {
    // Radios present self-signed certificates: without a bundle there is nothing to check against.
    context->set_verify_mode(ssl::verify_none);
    return context;
  }
  // The bundle: client certificate first, its key, and the certificates that may issue the
  // server's. The host name is not compared: radios are reached by address.
  context->set_verify_mode(ssl::verify_peer);
  context->add_certificate_authority(asio::buffer(pem_bundle));
  context->use_certificate(asio::buffer(pem_bundle), ssl::context::pem);
  context->use_private_key(asio::buffer(pem_bundle), ssl::context::pem);
  return context;
}

// One exchange on a new connection. Owned by the handlers of its pending step; every step runs
// on the shared I/O thread.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  Session(std::chrono::nanoseconds timeout, const std::string& pem_bundle)
      : resolver_(shared_io_context()), timeout_(timeout) {
    make_stream(pem_bundle);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ~Session() {
    // Failed exchanges end here; the TLS close has already run (once) after a successful one.
    error_code ignored;
    if (stream_) beast::get_lowest_layer(*stream_).socket().close(ignored);
  }

  std::future<Response> request(Method method, const Url& url, const Fields& fields,
                                const std::string& body) {
    request_.method(verb_table().at(method));
    request_.target(url.path);
    request_.version(11);
    request_.set(bhttp::field::host, url.host);
    for (const auto& [header, value] : fields) request_.set(field_table().at(header), value);
    request_.body() = body;
    request_.prepare_payload();

    parser_.emplace();
    // A reply to HEAD announces a body it does not carry.
    parser_->skip(method == Method::HEAD);
    parser_->body_limit(kMaxResponseBodyBytes);

    url_ = url;
    promise_ = std::make_shared<std::promise<Response>>();
    auto future = promise_->get_future();
    start_ = std::chrono::steady_clock::now();
    LOG_TRACE("HTTP{} {} {}", kTls ? "S" : "", std::string(bhttp::to_string(request_.method())), url);
    asio::post(resolver_.get_executor(), [self = this->shared_from_this(), host = url.host,
                                          port = std::to_string(url.port)] {
      self->resolver_.async_resolve(host, port, [self](error_code ec, tcp::resolver::results_type results) {
        self->on_resolve(ec, results);
      });
    });
    return future;
  }

 private:
  void make_stream(const std::string& pem_bundle) {
    if constexpr (kTls) {
      tls_context_ = make_tls_context(pem_bundle);
      stream_ = std::make_unique<Stream>(shared_io_context(), *tls_context_);
    } else {
      (void)pem_bundle;
      stream_ = std::make_unique<Stream>(shared_io_context());
    }
  }

  void on_resolve(error_code ec, const tcp::resolver::results_type& results) {
    if (is_failure(ec, "Hostname resolution")) return complete(kResolveConnectReadFailed);
    if (!update_timeout()) return complete(kBudgetSpent);
    beast::get_lowest_layer(*stream_).async_connect(
        results,
        [self = this->shared_from_this()](error_code ec, const tcp::endpoint&) { self->on_connect(ec); });
  }

  void on_connect(error_code ec) {
    if (is_failure(ec, "Connecting to socket")) return complete(kResolveConnectReadFailed);
    if (!update_timeout()) return complete(kBudgetSpent);
    if constexpr (kTls) {
      do_handshake();
    } else {
      do_write();
    }
  }

  void do_handshake() {
    stream_->async_handshake(ssl::stream_base::client,
                             [self = this->shared_from_this()](error_code ec) { self->on_handshake(ec); });
  }

  void on_handshake(error_code ec) {
    if (is_failure(ec, "SSL handshake")) return complete(kHandshakeFailed);
    if (!update_timeout()) return complete(kBudgetSpent);
    do_write();
  }

  void do_write() {
    bhttp::async_write(*stream_, request_,
                       [self = this->shared_from_this()](error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(error_code ec) {
    if (is_failure(ec, "Writing to socket")) return complete(kWriteFailed);
    if (!update_timeout()) return complete(kBudgetSpent);
    // The header alone first: an announced length is checked here, before the body reader
    // reserves room for it (the parser's own check is lost when body bytes arrive with the header).
    bhttp::async_read_header(
        *stream_, buffer_, *parser_,
        [self = this->shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(error_code ec) {
    if (ec == bhttp::error::body_limit) return refuse_body();
    if (is_failure(ec, "Reading response")) return complete(kResolveConnectReadFailed);
    // Done already: an answer without a body (HEAD, 204, 304), whatever length it announces.
    if (parser_->is_done()) return on_read({});
    const auto announced = parser_->content_length();
    if (announced && *announced > kMaxResponseBodyBytes) return refuse_body();
    // Chunked bodies and bodies up to the connection's end meet the parser's limit as they come.
    bhttp::async_read(*stream_, buffer_, *parser_,
                      [self = this->shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
  }

  // Nothing of an over-long body is handed back: the caller sees a failed read.
  void refuse_body() {
    error_ = fmt::format("Reading response failed: the body exceeds the limit of {} bytes",
                         kMaxResponseBodyBytes);
    LOG_WARN("{}: {}", url_, error_);
    complete(kResolveConnectReadFailed);
  }

  void on_read(error_code ec) {
    if (ec == bhttp::error::body_limit) return refuse_body();
    if (is_failure(ec, "Reading response")) return complete(kResolveConnectReadFailed);
    auto response = parser_->release();
    if constexpr (kTls) {
      // The caller has its answer before the TLS close starts.
      complete(static_cast<int>(response.result_int()), std::move(response.body()));
      shutdown();
    } else {
      error_code ignored;
      stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_->socket().close(ignored);
      complete(static_cast<int>(response.result_int()), std::move(response.body()));
    }
  }

  void shutdown() {
    beast::get_lowest_layer(*stream_).expires_after(kShutdownDeadline);
    stream_->async_shutdown([self = this->shared_from_this()](error_code ec) {
      self->is_failure(ec, "Shutdown");
      error_code ignored;
      beast::get_lowest_layer(*self->stream_).socket().close(ignored);
    });
  }

  // Sets the expiry of the next step to what is left of the budget; false when nothing is left.
  bool update_timeout() {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const auto remaining = timeout_ - std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
    if (remaining < std::chrono::nanoseconds{1}) {
      error_ = "Time budget spent";
      return false;
    }
    beast::get_lowest_layer(*stream_).expires_after(remaining);
    return true;
  }

  bool is_failure(const error_code& ec, const char* step) {
    if (!ec) return false;
    LOG_DEBUG("{} failed with: {}", step, ec.message());
    if (error_.empty()) error_ = fmt::format("{} failed with: {}", step, ec.message());
    return true;
  }

  // A failure code comes with the reason noted by the failing step.
  void complete(int status, std::string body = {}) {
    if (completed_) return;
    completed_ = true;
    promise_->set_value(Response{status, std::move(body), std::move(error_)});
  }

  tcp::resolver resolver_;
  std::unique_ptr<ssl::context> tls_context_;  // outlives the stream that refers to it
  std::unique_ptr<Stream> stream_;
  beast::flat_buffer buffer_;
  bhttp::request<bhttp::string_body> request_;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser_;
  std::chrono::nanoseconds timeout_;
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<std::promise<Response>> promise_;
  bool completed_ = false;
  Url url_;            // for log lines
  std::string error_;  // why the exchange failed; empty until a step fails
};

template <class Stream>
std::future<Response> start_session(Method method, const Url& url, const Fields& fields,
                                    const std::string& body, std::chrono::nanoseconds timeout,
                                    const std::string& pem_bundle) {
  auto session = std::make_shared<Session<Stream>>(timeout, pem_bundle);
  return session->request(method, url, fields, body);
}

}  // namespace

std::future<Response> request(Method method, const Url& url, const Fields& fields, const std::string& body,
                              std::chrono::nanoseconds timeout) {
  return start_session<PlainStream>(method, url, fields, body, timeout, {});
}

std::future<Response> secure_request(Method method, const Url& url, const Fields& fields,
                                     const std::string& body, std::chrono::nanoseconds timeout,
                                     const std::string& pem_bundle) {
  return start_session<TlsStream>(method, url, fields, body, timeout, pem_bundle);
}

std::string to_string(const Url& url) { return fmt::format("{}:{}{}", url.host, url.port, url.path); }

}  // namespace net::http
