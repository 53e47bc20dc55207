// The TrellisWare driver against nginx with ssl_verify_client on, in front of the simulated radio:
// the client certificate path as a production TLS server checks it.
#include <gtest/gtest.h>

#include "dorvik/src/trellisware/trellisware_test_support.h"
#include "support/test_env.h"
#include "trellisware/trellisware_driver.h"

namespace {

using namespace std::chrono_literals;
using namespace trellis_test;

// Runs the driver over HTTPS through an nginx that demands a client certificate and forwards to a
// simulated radio speaking plain HTTP on loopback. SetUp starts the radio first, because nginx
// needs its port, and waits until port 443 accepts. Each test then starts a driver with a chosen
// PEM identity, waits on the recorder for its statuses, and drains the radio to see which requests
// got through nginx.
class TrellisWareNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_NETNS();
    if (!nginx_installed()) GTEST_SKIP() << "nginx is not installed";
    sim_ = std::make_unique<RadioSim>(certs_, std::vector<std::string>{}, "127.0.0.1", "", 0, true);
    nginx_ = std::make_unique<NginxFront>(certs_, sim_->port());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ostrel_test::port_accepts(443)) {
      ASSERT_TRUE(nginx_->running()) << nginx_->error_log();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "nginx did not start: " << nginx_->error_log();
      std::this_thread::sleep_for(20ms);
    }
  }

  // Each call replaces the recorder, so a driver from an earlier call must be destroyed before the
  // next one starts. The recorder is attached before init() so that the first status is not
  // missed.
  std::unique_ptr<TestDriver> start_driver(const std::string& pem) {
    recorder_ = std::make_unique<Recorder>();
    auto driver = std::make_unique<TestDriver>();
    recorder_->attach(*driver);
    EXPECT_TRUE(driver->init(settings_with_bundle("127.0.0.1", pem)));
    return driver;
  }

  // Members are destroyed in reverse order, so nginx stops while the certificate folder it was
  // given, and to which NginxFront keeps a reference, still exists.
  ostrel_test::CertDir certs_;
  std::unique_ptr<RadioSim> sim_;
  std::unique_ptr<NginxFront> nginx_;
  std::unique_ptr<Recorder> recorder_;
};

TEST_F(TrellisWareNginx, ConnectsAndConfiguresWithTheClientCertificate) {
  auto driver = start_driver(certs_.read("bundle.pem"));
  ASSERT_TRUE(recorder_->wait_status(CONNECTED, 10s)) << nginx_->error_log();
  // drain() returns after 300 ms without a request and takes what it returns, so the drain after
  // configure() sees only the writes.
  const auto reads = sim_->drain();
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].path, "/raw/tww/configuration/active_preset/index");
  EXPECT_EQ(reads[1].path, "/raw/tww/configuration");
  EXPECT_EQ(reads[2].path, "/raw/tww/configuration/transmit_power_override_mw");
  for (const auto& r : reads) EXPECT_EQ(r.client, "CN=ostrel-test-client");
  EXPECT_EQ(index_of(driver->connection_settings(), "frequency"), 65u);

  EXPECT_TRUE(driver->configure(parse(R"({"frequency":"2400000000","tx_power":"1000"})")));
  const auto writes = sim_->drain();
  ASSERT_EQ(writes.size(), 2u);
  // The power is written on its own before the configuration that carries the frequency.
  EXPECT_EQ(writes[0].body, "1000");
  EXPECT_NE(writes[1].body.find(R"("frequency":2400000000)"), std::string::npos);
  const auto list = driver->connection_settings();
  EXPECT_EQ(index_of(list, "frequency"), 60u);
  EXPECT_EQ(index_of(list, "tx_power"), 3u);
}

// What nginx refuses, or what the driver refuses of nginx, never connects: -103, 100, -103...
TEST_F(TrellisWareNginx, FailureSequences) {
  struct Case {
    const char* name;
    std::string pem;
  };
  const std::vector<Case> cases{
      {"foreign server CA", certs_.read("wrong_bundle.pem")},
      {"no client identity", ""},
      // nginx completes the handshake and answers 400 with its own page: no radio data.
      {"client certificate of another issuer",
       certs_.read("selfsigned.pem") + certs_.read("selfsigned.key") + certs_.read("ca.pem")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto driver = start_driver(c.pem);
    ASSERT_TRUE(recorder_->wait_status(CONFIGURATION_FAILED, 10s, 3)) << nginx_->error_log();
    const auto statuses = recorder_->statuses();
    EXPECT_EQ(statuses[0], CONFIGURATION_FAILED);
    EXPECT_EQ(statuses[1], DISCONNECTED);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), CONNECTED), 0);
    // The driver must be gone before the drain: nothing new can then arrive, and the next pass may
    // replace the recorder.
    driver.reset();
    EXPECT_TRUE(sim_->drain().empty());  // nothing reached the radio
  }
}

}  // namespace
