#pragma once

// One-shot HTTP/1.1 and HTTPS exchanges with the radios' web interfaces. Every exchange opens a
// new connection, runs all its network steps on the shared I/O thread under one time budget and
// hands the result back through a future. A failed step never throws: it yields a fixed status
// with an empty body and the reason in `error` (404 resolving, connecting or reading, also a body
// over kMaxResponseBodyBytes; 401 TLS handshake; 400 writing; 408 when the budget is spent before
// a step starts).

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net::http {

enum class Method { GET = 0, HEAD = 1, POST = 2, PUT = 3, OPTIONS = 4 };

// The only request fields a caller can set: "Content-Type" and "Cookie".
enum class Header { CONTENT_TYPE = 0, COOKIE = 1 };

struct Url {
  std::string host;  // host name or address; sent as "Host" without the port
  uint16_t port = 0;
  std::string path;  // request target, e.g. "/ubus"
};

struct Response {
  int status = 0;  // the server's status, or one of the failure codes above
  std::string body;
  std::string error = {};  // for a failure code: why the exchange failed; empty when the server answered
};

using Fields = std::vector<std::pair<Header, std::string>>;

// The largest response body read, whatever its framing (length, chunks or until the end): far
// above any radio's answer. A longer body fails the exchange while it is read, never held whole.
inline constexpr std::size_t kMaxResponseBodyBytes = 8 * 1024 * 1024;

// Status codes of failed steps.
inline constexpr int kResolveConnectReadFailed = 404;
inline constexpr int kHandshakeFailed = 401;
inline constexpr int kWriteFailed = 400;
inline constexpr int kBudgetSpent = 408;

// Plain HTTP. Throws std::out_of_range (before any network activity) only for a method or
// field outside the enums.
std::future<Response> request(Method method, const Url& url, const Fields& fields, const std::string& body,
                              std::chrono::nanoseconds timeout);

// HTTPS (TLS 1.2). With an empty bundle the server is not verified and no client certificate is
// sent. A non-empty PEM bundle holds the client certificate (first certificate), its key (first
// private key) and the certificates the server is verified against (all certificates in it); an
// unreadable bundle throws boost::system::system_error. The bundle is never logged.
std::future<Response> secure_request(Method method, const Url& url, const Fields& fields,
                                     const std::string& body, std::chrono::nanoseconds timeout,
                                     const std::string& pem_bundle);

// "host:port/path", as a URL appears in log lines.
std::string to_string(const Url& url);
inline std::ostream& operator<<(std::ostream& os, const Url& url) { return os << to_string(url); }

}  // namespace net::http

template <>
struct fmt::formatter<net::http::Url> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const net::http::Url& url, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(net::http::to_string(url), ctx);
  }
};
