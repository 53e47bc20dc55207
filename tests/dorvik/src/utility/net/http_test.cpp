// The HTTP and HTTPS client against real servers: tests/sim/http_peer.py (which answers with
// the raw request it received) and nginx requiring a client certificate.

#include "utility/net/http.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "support/test_env.h"
#include "tls_test_peers.h"

namespace {

using namespace std::chrono_literals;
using net::http::Header;
using net::http::Method;
using net::http::Response;
using net::http::Url;
using ostrel_test::CertDir;
using ostrel_test::Clock;
using ostrel_test::seconds_since;

// Sends requests through the asynchronous client to local peers and checks the status, body and
// error that come back, along with timing, log text and what the peer saw. Most tests start a
// peer, build a URL with loopback() and pass the returned future to get(), which fails the test
// and returns status -1 if the exchange outlasts its limit. Failures come back as status codes:
// 404 for a failed lookup, connection or read, 401 for a failed TLS handshake, 408 for a budget
// already spent. Bad arguments throw from the call itself, before there is a future.
Response get(std::future<Response> future, std::chrono::seconds limit = 10s) {
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the exchange did not end within " << limit.count() << " s";
    return Response{-1, {}};
  }
  return future.get();
}

Url loopback(uint16_t port, const std::string& path = "/") { return Url{"127.0.0.1", port, path}; }

// --- Request shape -----------------------------------------------------------------------------

struct ShapeCase {
  const char* name;
  Method method;
  std::string host;
  // Given in sending order, which matters when a field is repeated: the later value replaces the
  // earlier one.
  net::http::Fields fields;
  std::string body;
  std::vector<std::string> present;  // texts the raw request carries
  std::vector<std::string> absent;   // texts it must not carry
};

// The peer's answer contains the request as it arrived, so the texts are looked for in
// response.body. An empty POST, PUT or OPTIONS must still announce Content-Length: 0, while a GET
// without a body must not send the field. Host carries no port, although the peer's port is part
// of the URL. The JSON body {"id":1} has 8 characters, hence Content-Length: 8.
TEST(HttpClient, RequestShape) {
  auto peer = ostrel_test::http_peer("plain");
  const std::vector<ShapeCase> cases{
      {"GET without body",
       Method::GET,
       "127.0.0.1",
       {},
       "",
       {"GET /shape HTTP/1.1\r\n", "\r\nHost: 127.0.0.1\r\n"},
       {"Content-Length", "Host: 127.0.0.1:"}},
      {"host name without port",
       Method::GET,
       "localhost",
       {},
       "",
       {"\r\nHost: localhost\r\n"},
       {"localhost:"}},
      {"empty POST",
       Method::POST,
       "127.0.0.1",
       {},
       "",
       {"POST /shape HTTP/1.1\r\n", "Content-Length: 0\r\n"},
       {}},
      {"empty PUT",
       Method::PUT,
       "127.0.0.1",
       {},
       "",
       {"PUT /shape HTTP/1.1\r\n", "Content-Length: 0\r\n"},
       {}},
      {"empty OPTIONS",
       Method::OPTIONS,
       "127.0.0.1",
       {},
       "",
       {"OPTIONS /shape HTTP/1.1\r\n", "Content-Length: 0\r\n"},
       {}},
      {"POST with fields and body",
       Method::POST,
       "127.0.0.1",
       {{Header::CONTENT_TYPE, "application/json"}, {Header::COOKIE, "sysauth=abc"}},
       R"({"id":1})",
       {"Content-Type: application/json\r\n", "Cookie: sysauth=abc\r\n", "Content-Length: 8\r\n",
        "\r\n\r\n{\"id\":1}"},
       {}},
      {"a repeated field keeps the last value",
       Method::POST,
       "127.0.0.1",
       {{Header::CONTENT_TYPE, "text/first"}, {Header::CONTENT_TYPE, "text/last"}},
       "x",
       {"Content-Type: text/last\r\n"},
       {"text/first"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response =
        get(net::http::request(c.method, Url{c.host, peer->port(), "/shape"}, c.fields, c.body, 5s));
    ASSERT_EQ(response.status, 200);
    for (const auto& text : c.present)
      EXPECT_NE(response.body.find(text), std::string::npos) << text << "\n" << response.body;
    // Absent texts are searched in the whole answer, so they must not occur in anything else the
    // peer writes there.
    for (const auto& text : c.absent)
      EXPECT_EQ(response.body.find(text), std::string::npos) << text << "\n" << response.body;
  }
}

TEST(HttpClient, ServerStatusPassesThroughWithItsBody) {
  auto peer = ostrel_test::http_peer("plain");
  const struct {
    Method method;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {Method::POST, "/status/500", 500, "status 500 body"},
      {Method::GET, "/status/404", 404, "status 404 body"},
      {Method::GET, "/status/302", 302, "status 302 body"},  // not followed
      {Method::HEAD, "/status/200", 200, ""},                // the announced body is not awaited
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = Clock::now();
    const auto response = get(net::http::request(c.method, loopback(peer->port(), c.path), {}, "", 5s));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // Well below the 5 s budget: a HEAD that waited for its announced body would not end in time.
    EXPECT_LT(seconds_since(start), 2.0);
  }
}

TEST(HttpClient, FieldOutsideTheTableThrowsBeforeConnecting) {
  auto peer = ostrel_test::http_peer("plain");
  // The exception must leave request() itself. If it were stored in the future, these checks would
  // fail, because nobody calls get() here.
  EXPECT_THROW(
      net::http::request(Method::GET, loopback(peer->port()), {{static_cast<Header>(7), "x"}}, "", 1s),
      std::out_of_range);
  EXPECT_THROW(net::http::request(static_cast<Method>(9), loopback(peer->port()), {}, "", 1s),
               std::out_of_range);
  const auto response = get(net::http::request(Method::GET, loopback(peer->port()), {}, "", 5s));
  // The peer counts its connections. A count of 1 on this valid request shows that neither of the
  // throwing calls reached it.
  EXPECT_NE(response.body.find("connections: 1\n"), std::string::npos) << response.body;
}

// --- Failed steps ------------------------------------------------------------------------------

TEST(HttpClient, SilentServerGives404AfterTheBudget) {
  auto peer = ostrel_test::http_peer("silent");
  const auto start = Clock::now();
  const auto response = get(net::http::request(Method::GET, loopback(peer->port()), {}, "", 2s));
  const double elapsed = seconds_since(start);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "");
  // The lower bound catches a client that gives up early, the upper one a client that overruns its
  // 2 s budget.
  EXPECT_GT(elapsed, 1.8);
  EXPECT_LT(elapsed, 3.0);
}

TEST(HttpClient, SpentBudgetGives408WithoutConnecting) {
  auto peer = ostrel_test::http_peer("plain");
  // Zero and negative are both spent budgets. They give 408, unlike a budget that runs out while
  // waiting for an answer, which gives 404.
  for (const std::chrono::nanoseconds budget : {0ns, std::chrono::nanoseconds(-1s)}) {
    const auto response = get(net::http::request(Method::POST, loopback(peer->port()), {}, "x", budget));
    EXPECT_EQ(response.status, 408);
    EXPECT_EQ(response.body, "");
  }
  // The next exchange is the peer's first connection.
  const auto response = get(net::http::request(Method::GET, loopback(peer->port()), {}, "", 5s));
  EXPECT_NE(response.body.find("connections: 1\n"), std::string::npos) << response.body;
}

TEST(HttpClient, UnreachableServersGive404) {
  OSTREL_REQUIRE_NETNS();  // the name lookup must not leave this machine
  auto& log = ostrel_test::LogCapture::instance();
  const struct {
    const char* name;
    Url url;
    const char* step;
  } cases[] = {
      {"refused", loopback(ostrel_test::unused_port()), "Connecting to socket failed with: "},
      {"unresolvable", Url{"no-such-radio.invalid", 80, "/"}, "Hostname resolution failed with: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both clients take the same steps up to the connection, so the same failure must give the
    // same status with and without TLS.
    for (const bool tls : {false, true}) {
      const auto response = get(tls ? net::http::secure_request(Method::GET, c.url, {}, "", 5s, "")
                                    : net::http::request(Method::GET, c.url, {}, "", 5s));
      // 404 for HTTPS too, because the exchange ends before there is a handshake that could fail
      // with 401.
      EXPECT_EQ(response.status, 404);
      EXPECT_EQ(response.body, "");
    }
    // Looked for once after both variants. The text names the step that failed, which the status
    // alone does not tell.
    EXPECT_NE(log.text().find(c.step), std::string::npos) << log.text();
  }
}

TEST(HttpClient, FailedTlsHandshakeGives401) {
  auto plain = ostrel_test::http_peer("plain");
  auto silent = ostrel_test::http_peer("silent");
  const auto start = Clock::now();
  // A server mute to the handshake, and a plain HTTP server waiting for a request line: either
  // way the handshake runs out of the budget and fails with its own code.
  auto mute = net::http::secure_request(Method::GET, loopback(silent->port()), {}, "", 1s, "");
  auto plain_text = net::http::secure_request(Method::GET, loopback(plain->port()), {}, "", 1s, "");
  // Both exchanges are already running when the first is awaited, so their 1 s budgets overlap and
  // the total stays near 1 s.
  for (auto* future : {&mute, &plain_text}) {
    const auto response = get(std::move(*future));
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.body, "");
  }
  EXPECT_GT(seconds_since(start), 0.8);
  EXPECT_LT(seconds_since(start), 2.5);
}

// Whatever its framing, a body up to the cap comes back whole and one byte more fails the
// exchange as a failed read with the reason given, nothing of the body kept.
TEST(HttpClient, ResponseBodyIsCapped) {
  CertDir certs;
  auto plain = ostrel_test::http_peer("plain");
  auto tls = ostrel_test::http_peer("tls12", &certs);
  // Taken from the client's own constant, so the sizes on either side of the limit follow when it
  // changes.
  const std::size_t cap = net::http::kMaxResponseBodyBytes;
  const struct {
    const char* form;
    std::size_t size;
  } cases[] = {
      {"length", cap},     {"length", cap + 1},  {"length", 300'000'000},  // announced, refused unread
      {"chunked", cap},    {"chunked", cap + 1}, {"eof", cap},
      {"eof", cap + 1},
  };
  for (const bool secure : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(secure ? "HTTPS " : "HTTP ") + c.form + " " + std::to_string(c.size));
      // The path tells the peer the framing and the size of its answer: /large/eof/ followed by a
      // number asks for that many bytes in the "eof" form.
      const Url url = loopback(secure ? tls->port() : plain->port(),
                               "/large/" + std::string(c.form) + "/" + std::to_string(c.size));
      // get() waits 30 s, longer than the 20 s budget, so a slow transfer ends with the client's
      // own status and not with the -1 of get().
      const auto response = get(secure ? net::http::secure_request(Method::GET, url, {}, "", 20s, "")
                                       : net::http::request(Method::GET, url, {}, "", 20s),
                                30s);
      // The cap itself is still allowed; cap + 1 is the first size refused.
      if (c.size <= cap) {
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body.size(), c.size);
        EXPECT_EQ(response.error, "");
      } else {
        EXPECT_EQ(response.status, 404);
        EXPECT_EQ(response.body.size(), 0u);
        // A server that never answers gives 404 as well, so only the error text tells an oversized
        // body from other failed reads.
        EXPECT_EQ(response.error,
                  "Reading response failed: the body exceeds the limit of " + std::to_string(cap) + " bytes");
      }
    }
    // A HEAD answer announces a body it does not carry: nothing to refuse.
    const Url url = loopback(secure ? tls->port() : plain->port(), "/large/length/300000000");
    // The same 300,000,000 bytes that fail a GET must pass here: the cap applies to a body that is
    // read, not to the length a HEAD answer announces.
    const auto response = get(secure ? net::http::secure_request(Method::HEAD, url, {}, "", 20s, "")
                                     : net::http::request(Method::HEAD, url, {}, "", 20s),
                              30s);
    EXPECT_EQ(response.status, 200) << (secure ? "HTTPS" : "HTTP");
    EXPECT_EQ(response.error, "") << (secure ? "HTTPS" : "HTTP");
  }
}

// --- TLS ---------------------------------------------------------------------------------------

struct TlsCase {
  const char* name;
  // Passed to http_peer(), which starts the server in this mode with the certificate named in
  // server_cert.
  const char* mode;
  const char* server_cert;
  const char* bundle;  // file in the certificate folder, or "" for none
  int status;
  // Null where the handshake is expected to fail. The body must then be empty, as no server
  // answered.
  const char* client_cert;  // what the server saw, when it answered
};

// The bundle does two jobs: it identifies the client and names the issuers the server is checked
// against. With no bundle a self-signed server is accepted, while with bundle.pem the same server
// gives 401. A server that does not ask for a certificate sees "-" even when the client has one to
// offer.
TEST(HttpsClient, CertificatesAndVersions) {
  CertDir certs;
  const std::vector<TlsCase> cases{
      {"self-signed server, no bundle", "tls12", "selfsigned", "", 200, "client-cert: -\n"},
      {"client certificate presented", "mtls", "server", "bundle.pem", 200,
       "client-cert: ostrel-test-client\n"},
      {"client certificate required, none given", "mtls", "server", "", 401, nullptr},
      {"server verified against the bundle", "tls12", "server", "bundle.pem", 200, "client-cert: -\n"},
      {"bundle without the server's issuer", "tls12", "server", "wrong_bundle.pem", 401, nullptr},
      {"self-signed server not in the bundle", "tls12", "selfsigned", "bundle.pem", 401, nullptr},
      {"TLS 1.3 only server (client speaks 1.2)", "tls13", "server", "", 401, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = ostrel_test::http_peer(c.mode, &certs, c.server_cert);
    // Tests the first character, which is the terminating zero for "". No file is read then and
    // the client gets an empty bundle.
    const std::string bundle = *c.bundle ? certs.read(c.bundle) : "";
    const auto response =
        get(net::http::secure_request(Method::POST, loopback(peer->port(), "/raw/tww/configuration"),
                                      {{Header::CONTENT_TYPE, "application/json"}}, "{}", 5s, bundle));
    EXPECT_EQ(response.status, c.status);
    if (c.client_cert != nullptr) {
      // rfind() with position 0 matches only at the start, so the certificate line must open the
      // body.
      EXPECT_EQ(response.body.rfind(c.client_cert, 0), 0u) << response.body;
      EXPECT_NE(response.body.find("POST /raw/tww/configuration HTTP/1.1\r\nHost: 127.0.0.1\r\n"),
                std::string::npos)
          << response.body;
    } else {
      EXPECT_EQ(response.body, "");
    }
  }
}

TEST(HttpsClient, UnreadableBundleThrowsToTheCaller) {
  CertDir certs;
  const std::string key_only = certs.read("client.key");
  const std::string cert_only = certs.read("client.pem");
  // A bundle needs both the key and the certificate: each alone is refused, just like text that is
  // not PEM.
  for (const std::string& bundle : {std::string("not a PEM bundle"), key_only, cert_only}) {
    // No peer is started for port 443, because the bundle has to be rejected in the call, before
    // anything is sent.
    EXPECT_THROW(net::http::secure_request(Method::GET, loopback(443), {}, "", 1s, bundle),
                 std::runtime_error);
  }
}

TEST(HttpsClient, ClientBundleIsNeverLogged) {
  auto& log = ostrel_test::LogCapture::instance();
  CertDir certs;
  auto peer = ostrel_test::http_peer("mtls", &certs);
  const std::string bundle = certs.read("bundle.pem");
  // A successful exchange comes first, so the log also covers a handshake in which the client's
  // identity was really used.
  EXPECT_EQ(get(net::http::secure_request(Method::GET, loopback(peer->port()), {}, "", 5s, bundle)).status,
            200);
  // A failing handshake logs too: with the bundle but a server it does not trust.
  auto other = ostrel_test::http_peer("tls12", &certs, "selfsigned");
  EXPECT_EQ(get(net::http::secure_request(Method::GET, loopback(other->port()), {}, "", 5s, bundle)).status,
            401);
  const std::string text = log.text();
  // Shows that the capture holds the failing handshake. Without it, the searches below would also
  // pass on an empty log.
  ASSERT_NE(text.find("SSL handshake failed with: "), std::string::npos) << text;
  // Every line of the key and of the client certificate, markers aside.
  for (const auto* name : {"client.key", "client.pem"}) {
    // Searched line by line, because the log may escape line ends or cut a text, and a search for
    // the whole file would then miss a leaked part.
    std::istringstream lines(certs.read(name));
    for (std::string line; std::getline(lines, line);) {
      // The BEGIN and END markers hold no key material, so finding one in the log would prove
      // nothing.
      if (line.rfind("-----", 0) == 0) continue;
      EXPECT_EQ(text.find(line), std::string::npos) << name << " appears in the log";
    }
  }
}

// The client sends its close notification after the answer; this peer never answers it.
TEST(HttpsClient, ServerThatNeverClosesDelaysNeitherCallerNorOthers) {
  CertDir certs;
  auto holding = ostrel_test::http_peer("no-close-notify", &certs);
  auto plain = ostrel_test::http_peer("plain");
  const auto start = Clock::now();
  const auto first = get(net::http::secure_request(Method::GET, loopback(holding->port()), {}, "", 10s, ""));
  EXPECT_EQ(first.status, 200);
  // The answer must be handed over as soon as it is complete, without waiting for the TLS close
  // that this peer leaves open.
  EXPECT_LT(seconds_since(start), 0.8);
  // While that TLS close waits, the I/O thread serves another exchange at once.
  const auto second_start = Clock::now();
  EXPECT_EQ(get(net::http::request(Method::GET, loopback(plain->port()), {}, "", 5s)).status, 200);
  EXPECT_LT(seconds_since(second_start), 0.5);
  // The client gave up on the unanswered close within its short deadline and closed the socket.
  EXPECT_TRUE(holding->process().wait_for_line("notify 1", 3s));
  EXPECT_TRUE(holding->process().wait_for_line("closed 1", 3s));
  // Counted from the first request, so it covers the answer, the second exchange and the client's
  // wait for the close.
  EXPECT_LT(seconds_since(start), 3.0);
}

TEST(HttpsClient, ParallelExchangesEachGetTheirAnswer) {
  CertDir certs;
  auto peer = ostrel_test::http_peer("mtls", &certs);
  const std::string bundle = certs.read("bundle.pem");
  std::vector<std::future<Response>> futures;
  std::vector<std::thread> threads;
  std::mutex mutex;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it. The captures by reference hold
    // because the threads are joined before those variables go away.
    threads.emplace_back([&, i] {
      auto future = net::http::secure_request(Method::POST, loopback(peer->port(), "/n" + std::to_string(i)),
                                              {}, std::to_string(i), 10s, bundle);
      // Guards only the vector. The request is started outside the lock, so the threads do not
      // queue up behind each other.
      std::lock_guard<std::mutex> lock(mutex);
      futures.push_back(std::move(future));
    });
  }
  for (auto& thread : threads) thread.join();
  // The futures lie in the order the threads finished, not by i, so each answer must itself tell
  // which request it belongs to.
  for (auto& future : futures) {
    const auto response = get(std::move(future));
    EXPECT_EQ(response.status, 200);
    const auto target = response.body.find("POST /n");
    ASSERT_NE(target, std::string::npos);
    // "POST /n" is 7 characters long, so the digit follows at target + 7; one digit is enough for
    // 0 to 7. Request 3 goes to /n3 with body "3", so its answer must also end in "3". A mismatch
    // would mean that two exchanges got mixed up.
    const char n = response.body[target + 7];
    EXPECT_EQ(response.body.back(), n);  // the body that went with that target
  }
}

// --- nginx, a production server requiring a client certificate --------------------------------

class HttpsClientNginx : public ::testing::Test {
 protected:
  // Starts the plain peer first, since its port goes into the nginx configuration, then fills in
  // the template, starts nginx and waits until its port accepts. A failed ASSERT ends SetUp, and
  // the test body does not run.
  void SetUp() override {
    if (!std::filesystem::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    upstream_ = ostrel_test::http_peer("plain");
    port_ = ostrel_test::unused_port();
    std::ifstream in(OSTREL_TEST_SIM_DIR "/nginx_client_cert.conf.in");
    std::stringstream text;
    text << in.rdbuf();
    std::string config = text.str();
    config = std::regex_replace(config, std::regex("@DIR@"), certs_.path());
    config = std::regex_replace(config, std::regex("@PORT@"), std::to_string(port_));
    config = std::regex_replace(config, std::regex("@UPSTREAM@"), std::to_string(upstream_->port()));
    // The temporary stream is closed at the end of this statement, so the file is completely
    // written before nginx reads it.
    std::ofstream(certs_.file("nginx.conf")) << config;
    nginx_ = std::make_unique<ostrel_test::PeerProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", certs_.path(), "-e", certs_.file("error.log"), "-c",
                                 certs_.file("nginx.conf")});
    // nginx announces nothing: wait until it accepts connections.
    const auto deadline = Clock::now() + 10s;
    while (!ostrel_test::port_accepts(port_)) {
      // Checked on every round so that an nginx that has exited fails at once with its error log,
      // not after 10 s.
      ASSERT_TRUE(nginx_->running()) << certs_.read("error.log");
      ASSERT_LT(Clock::now(), deadline) << "nginx did not start: " << certs_.read("error.log");
      std::this_thread::sleep_for(20ms);
    }
  }

  // Declared first and so destroyed last: nginx and the peer are gone before the folder with the
  // configuration, certificates and log.
  CertDir certs_;
  std::unique_ptr<ostrel_test::SimPeer> upstream_;
  std::unique_ptr<ostrel_test::PeerProcess> nginx_;
  uint16_t port_ = 0;
};

TEST_F(HttpsClientNginx, SeesTheClientCertificateAndRefusesWithout) {
  const Url url = loopback(port_, "/raw/tww/configuration/radio");
  const auto with = get(net::http::secure_request(Method::GET, url, {}, "", 5s, certs_.read("bundle.pem")));
  EXPECT_EQ(with.status, 200);
  // The client sends no such field. nginx adds it from the certificate it verified, so it shows
  // whose identity arrived.
  EXPECT_NE(with.body.find("X-Client-Dn: CN=ostrel-test-client\r\n"), std::string::npos) << with.body;
  // nginx speaks HTTP/1.0 to its upstream by default, so this version shows that the request came
  // through the proxy.
  EXPECT_NE(with.body.find("GET /raw/tww/configuration/radio HTTP/1.0\r\n"), std::string::npos) << with.body;

  // nginx completes the handshake and answers 400 itself, with its own body.
  const auto without = get(net::http::secure_request(Method::GET, url, {}, "", 5s, ""));
  // Unlike the mtls peer, where a missing certificate breaks the handshake and gives 401, this
  // refusal is an ordinary HTTP answer, so its status and body pass through unchanged.
  EXPECT_EQ(without.status, 400);
  EXPECT_NE(without.body.find("No required SSL certificate was sent"), std::string::npos) << without.body;
}

}  // namespace
