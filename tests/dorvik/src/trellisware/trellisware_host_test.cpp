// End to end: the example host with one TrellisWare driver against nginx (client certificate
// required) in front of the simulated radio, in a namespace behind a veth, prints the driver's
// statuses: connected, lost when the radio goes silent, connected again after the pause.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dorvik/src/trellisware/trellisware_test_support.h"
#include "json_conv.h"
#include "support/host_process.h"
#include "support/netns.h"
#include "support/peer_process.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

TEST(TrellisWareHost, PrintsStatusesAgainstNginx) {
  OSTREL_REQUIRE_NETNS();
  if (!trellis_test::nginx_installed()) GTEST_SKIP() << "nginx is not installed";
  OSTREL_REQUIRE_HOST();

  ostrel_test::CertDir certs;
  ostrel_test::NetnsFixture net;
  const auto radio = net.add_namespace("twradio");
  net.add_veth({"", "gnd0", "10.80.0.1/24"}, {radio, "eth0", "10.80.0.2/24"});
  trellis_test::RadioSim sim(certs, {}, "127.0.0.1", radio, 0, true);
  trellis_test::NginxFront nginx(certs, sim.port(), "10.80.0.2", radio);

  const std::string config = ostrel_test::write_host_config(
      certs.path(), "gcs-tw", "warning",
      R"([{"type":"TrellisWare","name":"tw","ip":"10.80.0.2","client_key_bundle_file":")" +
          certs.file("bundle.pem") + R"("}])");

  ostrel_test::HostProcess process(config);
  std::vector<int> statuses;
  auto wait_for = [&](int wanted, std::chrono::seconds timeout) {
    return ostrel_test::read_host_events(process, timeout, [&](const std::string&, const Json::Value& event) {
      if (!event.isObject() || event["event"] != "status" || !event["status"].isInt()) return false;
      statuses.push_back(event["status"].asInt());
      return statuses.back() == wanted;
    });
  };
  ASSERT_TRUE(wait_for(101, 30s)) << nginx.error_log();
  EXPECT_FALSE(sim.drain().empty());

  net.set_up(radio, "eth0", false);
  ASSERT_TRUE(wait_for(100, 15s));
  net.set_up(radio, "eth0", true);
  ASSERT_TRUE(wait_for(101, 40s));
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 101), 2);
  process.stop();
}

}  // namespace
