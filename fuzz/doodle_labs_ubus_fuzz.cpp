// The answers of a DoodleLabs radio's ubus service (login, file reads, wireless-tool and uci
// output, writes) read by the driver's session, radio cache, lists, telemetry and configure.
// The HTTPS exchange is replaced through the driver's request seam. The input is a JSON object
// "object.method" -> result (wrapped in a reply with the request's id) or a text (sent as the
// raw body); a call without an entry gets a server error.
#include <fuzzer/FuzzedDataProvider.h>

#include <future>
#include <string>

#include "doodle_labs/doodle_labs_driver.h"
#include "fuzz_support.h"
#include "json_conv.h"

namespace {

class FuzzedRadio : public doodle_labs::ConnectionDriverDoodleLabs {
 public:
  static Timing fast() {
    Timing timing;
    timing.local_port = 0;  // never discovers: the radio is set below
    return timing;
  }
  explicit FuzzedRadio(const Json::Value& answers) : ConnectionDriverDoodleLabs(fast()), answers_(answers) {
    datalink::discovery::Candidate candidate;
    candidate.address = "127.0.0.1";
    set_discovered_radio(candidate);
  }

  void run(const Json::Value& change) {
    (void)rpc_login();
    (void)request_all_settings();
    request_firmware_version();
    request_models();
    request_freqlist();
    uci_show();
    (void)file_read("/usr/lib/os-release");
    report_status(CONNECTED);
    (void)request_rssi();
    (void)connection_settings();
    (void)configure(change);
  }

 protected:
  std::future<net::http::Response> send_http_request(
      net::http::Method, const net::http::Url&, const std::vector<std::pair<net::http::Header, std::string>>&,
      const std::string& body, std::chrono::nanoseconds, const std::string&) override {
    std::promise<net::http::Response> promise;
    promise.set_value(answer(body));
    return promise.get_future();
  }

 private:
  net::http::Response answer(const std::string& body) {
    const Json::Value request = json::parse(body).value_or(Json::Value());
    const Json::Value& params = request.isObject() ? request["params"] : Json::Value::nullSingleton();
    std::string call;
    if (params.isArray() && params.size() >= 3 && params[1].isString() && params[2].isString())
      call = params[1].asString() + "." + params[2].asString();
    if (!answers_.isObject() || call.empty() || !answers_.isMember(call)) return {500, ""};
    const Json::Value& entry = answers_[call];
    if (entry.isString()) return {200, entry.asString()};
    Json::Value reply(Json::objectValue);
    reply["jsonrpc"] = "2.0";
    reply["id"] = request["id"];
    reply["result"] = entry;
    return {200, json::to_string(reply, false)};
  }

  const Json::Value answers_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::enter_private_netns();
  fuzz_support::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const Json::Value change = json::parse(input.ConsumeRandomLengthString(512)).value_or(Json::Value());
  const Json::Value answers = json::parse(input.ConsumeRemainingBytesAsString()).value_or(Json::Value());
  FuzzedRadio radio(answers);
  radio.run(change);
  return 0;
}
