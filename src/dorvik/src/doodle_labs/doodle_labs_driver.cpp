// The DoodleLabs driver's session with the radio's ubus service, its lifecycle and its worker.
#include "doodle_labs/doodle_labs_driver.h"

#include <stdexcept>

#include "driver_creators.h"
#include "driver_templates.h"
#include "json_conv.h"
#include "utility/json_util.h"
#include "utility/log.h"
#include "utility/net/udp_socket.h"
#include "utility/utility.h"

namespace doodle_labs {

namespace {

constexpr const char* doodle_labs_default_username = "root";
// The factory-fresh radio's password, unless the "factory_password" setting says otherwise.
constexpr const char* doodle_labs_default_password = "KettleBrightMoon";
const std::string ubus_null_session(32, '0');
constexpr const char* kMask = "********";
constexpr auto kSessionLifetime = std::chrono::seconds(120);
constexpr auto kWaitStep = std::chrono::milliseconds(100);
constexpr auto kPingTimeout = std::chrono::milliseconds(100);
constexpr int kUnknownSession = -32002;

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A radio answer as it may appear in a log line: secrets masked, cut.
std::string loggable(const std::string& text) { return mask_secrets_in_text(text, 256); }
std::string loggable(const Json::Value& value) { return cut_for_log(to_masked_string(value, false)); }

std::optional<std::string> text_member(const Json::Value& object, const char* name) {
  if (!object.isObject() || !object.isMember(name) || !object[name].isString()) return std::nullopt;
  return object[name].asString();
}

}  // namespace

const std::string ConnectionDriverDoodleLabs::type_name = driver_templates::doodle_labs().type_name;
const std::string ConnectionDriverDoodleLabs::settings_template =
    driver_templates::doodle_labs().settings_template;
const std::string ConnectionDriverDoodleLabs::defaults_template =
    driver_templates::doodle_labs().defaults_template;

ConnectionDriverDoodleLabs::ConnectionDriverDoodleLabs() : ConnectionDriverDoodleLabs(Timing{}) {}

ConnectionDriverDoodleLabs::ConnectionDriverDoodleLabs(
    const Timing& timing_, datalink::discovery::LowestPingSelector::LatencyFunction latency)
    : timing(timing_),
      login_user(doodle_labs_default_username),
      login_password(doodle_labs_default_password),
      factory_password(doodle_labs_default_password) {
  std::unique_ptr<net::Socket> socket;
  try {
    socket = std::make_unique<net::BroadcastSocket>(net::Endpoint{"0.0.0.0", timing.local_port});
  } catch (const net::socket_error&) {
    throw;
  } catch (const std::exception& e) {
    throw net::socket_error(std::string("DoodleLabs discovery socket: ") + e.what());
  }
  net::Datagram hello;
  hello.source = {"0.0.0.0", 80};
  hello.destination = net::broadcast_endpoint(timing.discovery_port);
  hello.data = {'H', 'e', 'l', 'l', 'o'};
  auto selector = latency
                      ? std::make_unique<datalink::discovery::LowestPingSelector>(timing.max_ping, latency)
                      : std::make_unique<datalink::discovery::LowestPingSelector>(timing.max_ping);
  discoverer = std::make_unique<datalink::discovery::MsgSendingDiscoverer>(
      std::move(socket), std::make_unique<datalink::discovery::SimpleMsgProvider>(hello),
      std::make_unique<discovery::MsgDecoder>(), std::move(selector), timing.discovery_window,
      [this] { return stop_flag.load(); });
}

ConnectionDriverDoodleLabs::~ConnectionDriverDoodleLabs() {
  try {
    stop();
  } catch (const std::exception& e) {
    LOG_ERROR("DoodleLabs driver stop failed: {}", e.what());
  }
  stop_flag = true;
  join_worker();
}

// ---- ubus session -----------------------------------------------------------------------------

std::future<net::http::Response> ConnectionDriverDoodleLabs::send_http_request(
    net::http::Method method, const net::http::Url& url,
    const std::vector<std::pair<net::http::Header, std::string>>& headers, const std::string& body,
    std::chrono::nanoseconds timeout, const std::string& pem_bundle) {
  return net::http::secure_request(method, url, headers, body, timeout, pem_bundle);
}

// Called with rpc_mutex held (it reads the discovered radio's address).
bool ConnectionDriverDoodleLabs::post_http_request(const Json::Value& request, std::string& answer) {
  if (!discovered_radio) return false;
  const std::string body = json::to_string(request, false);
  const net::http::Url url{discovered_radio->address, timing.https_port, "/ubus"};
  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(timing.request_timeout);
  std::future<net::http::Response> pending;
  try {
    pending = send_http_request(net::http::Method::POST, url,
                                {{net::http::Header::CONTENT_TYPE, "application/json"}}, body, timeout, "");
  } catch (const std::exception& e) {
    LOG_ERROR("Request to {} failed: {}", url, e.what());
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timing.request_timeout;
  bool ready = false;
  while (!stop_flag && std::chrono::steady_clock::now() < deadline) {
    if (pending.wait_for(kWaitStep) == std::future_status::ready) {
      ready = true;
      break;
    }
  }
  if (!ready) {
    // The abandoned exchange ends by its own time-out in the HTTP layer.
    LOG_WARN("Operation timed out: {:.2f} ms", elapsed_ms(start));
    return false;
  }
  LOG_DEBUG("Operation took: {:.2f} ms", elapsed_ms(start));
  net::http::Response response;
  try {
    response = pending.get();
  } catch (const std::exception& e) {
    LOG_ERROR("Request to {} failed: {}", url, e.what());
    return false;
  }
  if (response.status >= 400 || response.body.empty()) return false;
  answer = std::move(response.body);
  return true;
}

bool ConnectionDriverDoodleLabs::rpc_request(const Json::Value& params, Json::Value& out) {
  if (stop_flag) return false;
  bool session_lost = false;
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(rpc_mutex);
    ok = rpc_request_locked(params, out, session_lost);
  }
  // Reported with the session lock released: a status listener may ask this driver for more.
  if (session_lost) report_status(DISCONNECTED);
  return ok;
}

bool ConnectionDriverDoodleLabs::rpc_request_locked(Json::Value params, Json::Value& out,
                                                    bool& session_lost) {
  if (stop_flag || !discovered_radio) return false;
  const bool has_params = params.isArray() && params.size() > 0;
  const bool is_login =
      has_params && params.size() > 2 && params[2].isString() && params[2].asString() == "login";
  if (has_params && !is_login) {
    if (session_token.empty()) {
      // Within the lock already held: the login's own exchange must not take it again.
      if (!rpc_authenticate_locked(login_password, session_lost) &&
          !rpc_authenticate_locked(factory_password, session_lost))
        return false;
    }
    // The token current now, not the one the caller saw.
    params[0] = session_token;
  }
  Json::Value request(Json::objectValue);
  request["jsonrpc"] = "2.0";
  request["id"] = request_id++;
  request["method"] = "call";
  if (has_params) request["params"] = params;

  std::string answer;
  if (!post_http_request(request, answer)) return false;
  out = Json::Value();
  if (!string_to_json(answer, out)) {
    LOG_ERROR("Failed to parse response: {}", loggable(answer));
    return false;
  }
  if (!out.isObject()) return false;
  if (out.isMember("error")) {
    const Json::Value& error = out["error"];
    LOG_INFO("RPC Error: {}", cut_for_log(text_member(error, "message").value_or("")));
    if (error.isObject() && error["code"].isInt() && error["code"].asInt() == kUnknownSession) {
      session_token.clear();
      session_lost = true;
    }
    return false;
  }
  const Json::Value& result = out["result"];
  if (!result.isArray() || result.size() < 2) return false;
  Json::Value data = result[1];
  out = data;
  if (out.isNull()) return false;
  session_expiry = std::chrono::steady_clock::now() + kSessionLifetime;
  return true;
}

bool ConnectionDriverDoodleLabs::rpc_authenticate_locked(const std::string& password, bool& session_lost) {
  request_id = 1;
  Json::Value arguments(Json::objectValue);
  arguments["username"] = login_user;
  arguments["password"] = password;
  Json::Value params(Json::arrayValue);
  params.append(ubus_null_session);
  params.append("session");
  params.append("login");
  params.append(arguments);
  Json::Value data;
  if (!rpc_request_locked(params, data, session_lost)) return false;
  auto token = text_member(data, "ubus_rpc_session");
  if (!token || token->empty()) return false;
  session_token = *token;
  session_expiry = std::chrono::steady_clock::now() + kSessionLifetime;
  LOG_INFO("Successfully authenticated, RPC Token: {}", kMask);
  return true;
}

bool ConnectionDriverDoodleLabs::rpc_authenticate(const std::string& password) {
  if (stop_flag) return false;
  bool session_lost = false;
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(rpc_mutex);
    ok = rpc_authenticate_locked(password, session_lost);
  }
  if (session_lost) report_status(DISCONNECTED);
  return ok;
}

bool ConnectionDriverDoodleLabs::rpc_login() {
  std::string password, factory;
  {
    std::lock_guard<std::mutex> lock(rpc_mutex);
    password = login_password;
    factory = factory_password;
  }
  return rpc_authenticate(password) || rpc_authenticate(factory);
}

namespace {
// [token placeholder, object, method, arguments]; the token is filled in under the session lock.
Json::Value call_params(const char* object, const char* method, const Json::Value& arguments) {
  Json::Value params(Json::arrayValue);
  params.append(ubus_null_session);
  params.append(object);
  params.append(method);
  params.append(arguments);
  return params;
}
}  // namespace

std::string ConnectionDriverDoodleLabs::file_read(const std::string& path) {
  Json::Value arguments(Json::objectValue);
  arguments["path"] = path;
  Json::Value data;
  if (rpc_request(call_params("file", "read", arguments), data)) {
    if (auto text = text_member(data, "data")) return *text;
  }
  LOG_INFO("Read file {} failed {}", path, loggable(data));
  return "";
}

std::string ConnectionDriverDoodleLabs::file_exec(const std::string& command,
                                                  const std::vector<std::string>& arguments) {
  Json::Value args(Json::objectValue);
  args["command"] = command;
  if (!arguments.empty()) {
    Json::Value list(Json::arrayValue);
    for (const auto& argument : arguments) list.append(argument);
    args["params"] = list;
  }
  Json::Value data;
  if (!rpc_request(call_params("file", "exec", args), data)) return "";
  return json::to_string(data, false);
}

bool ConnectionDriverDoodleLabs::uci_set(const std::string& config, const std::string& section,
                                         const Json::Value& values) {
  if (values.isNull() || (values.isObject() && values.empty())) return true;
  Json::Value args(Json::objectValue);
  args["config"] = config;
  args["section"] = section;
  args["values"] = values;
  Json::Value data;
  if (!rpc_request(call_params("uci", "set", args), data)) {
    LOG_ERROR("uci set failed! {}", loggable(data));
    return false;
  }
  return true;
}

void ConnectionDriverDoodleLabs::commit(const std::string& config) {
  LOG_INFO("commit {}", config);
  Json::Value args(Json::objectValue);
  args["config"] = config;
  Json::Value data;
  if (!rpc_request(call_params("uci", "commit", args), data)) LOG_ERROR("commit failed! {}", loggable(data));
}

void ConnectionDriverDoodleLabs::uci_show() {
  const std::string text = file_exec("uci", {"show"});
  std::optional<std::string> out;
  if (!text.empty()) {
    if (auto data = json::parse(text)) out = text_member(*data, "stdout");
  }
  if (!out) {
    LOG_INFO("UCI show failed {}", loggable(text));
    return;
  }
  for (const auto& line : split(*out, '\n')) {
    if (auto entry = detail::parse_uci_line(line)) store_uci_value(entry->first, entry->second);
  }
}

void ConnectionDriverDoodleLabs::restart_wifi() {
  if (!file_exec("wifi", {}).empty())
    LOG_INFO("Wifi restart successful");
  else
    LOG_INFO("Wifi restart timeout");
}

// ---- lifecycle --------------------------------------------------------------------------------

bool ConnectionDriverDoodleLabs::on_worker_thread() const {
  return worker_id.load() == std::this_thread::get_id();
}

bool ConnectionDriverDoodleLabs::join_worker() {
  // A status callback on the worker may call stop: there it only flags, the owner joins.
  if (on_worker_thread()) return false;
  std::lock_guard<std::mutex> lock(lifecycle_mutex);
  // Flagged again under the lock: a re-initialisation that finished meanwhile cleared the flag
  // for the worker it started, and this join must end that one too.
  stop_flag = true;
  { std::lock_guard<std::mutex> wake(worker_mutex); }
  worker_cv.notify_all();
  if (worker_thread.joinable()) worker_thread.join();
  worker_id = std::thread::id();
  return true;
}

void ConnectionDriverDoodleLabs::start_worker() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex);
  if (worker_thread.joinable()) {
    // init while a worker runs: end that one first.
    stop_flag = true;
    { std::lock_guard<std::mutex> wake(worker_mutex); }
    worker_cv.notify_all();
    worker_thread.join();
  }
  stop_flag = false;
  worker_thread = std::thread([this] { worker(); });
  worker_id = worker_thread.get_id();
}

bool ConnectionDriverDoodleLabs::init(const Json::Value& settings) {
  LOG_INFO("init DoodleLabs Radio with configuration: {}", to_masked_string(settings, false));
  if (on_worker_thread()) {
    LOG_ERROR("DoodleLabs driver {}: init from its own worker is ignored", name());
    return false;
  }
  if (!settings.isNull() && !settings.isObject()) return false;
  // A running worker is ended before the settings change under it.
  stop_flag = true;
  { std::lock_guard<std::mutex> wake(worker_mutex); }
  worker_cv.notify_all();
  join_worker();
  stop_flag = false;
  reset_radio_state();
  {
    std::lock_guard<std::mutex> lock(rpc_mutex);
    if (auto user = text_member(settings, "username")) login_user = *user;
    if (auto password = text_member(settings, "password")) login_password = *password;
    factory_password = text_member(settings, factory_password_setting).value_or(doodle_labs_default_password);
  }
  extended_telemetry_enabled = settings.isObject() && settings["extended_telemetry"].isBool() &&
                               settings["extended_telemetry"].asBool();
  if (!ConnectionDriver::init(settings)) return false;
  owner_stopped = false;
  start_worker();
  return true;
}

void ConnectionDriverDoodleLabs::stop() {
  // Until the next init: a re-initialisation that runs meanwhile must not start a new worker.
  if (!on_worker_thread()) owner_stopped = true;
  stop_flag = true;
  { std::lock_guard<std::mutex> wake(worker_mutex); }
  worker_cv.notify_all();
  join_worker();
  // Last, once the worker is gone (or, on the worker itself, flagged: it reports no 101 or -102
  // from now on), so that nothing it says comes after this.
  report_status(DISCONNECTED);
}

std::string ConnectionDriverDoodleLabs::get_radio_webpage() {
  std::lock_guard<std::mutex> lock(webpage_mutex);
  return radio_webpage;
}

bool ConnectionDriverDoodleLabs::configure(const Json::Value& settings) {
  if (on_worker_thread()) {
    // The worker holds the connection lock while it reports; waiting here would wait for itself.
    LOG_ERROR("DoodleLabs driver {}: configure from its own worker is ignored", name());
    return false;
  }
  if (is_connected()) report_status(CONFIGURING);
  bool ok = false;
  Json::Value pending;
  {
    std::lock_guard<std::mutex> lock(connection_mutex);
    pending_configuration = Json::Value();
    ok = configure_unlocked(settings);
    if (ok) pending = pending_configuration;
  }
  if (!ok) {
    report_status(DISCONNECTED);
    return false;
  }
  // 101 only while a login holds: a driver that is not connected (new credentials while no radio
  // answers) would otherwise start a connect pass in the master for a link that is not there.
  if (is_connected() && !owner_stopped) report_status(CONNECTED);
  if (pending.isNull() || (pending.isObject() && pending.empty())) return true;

  // New credentials or a new address: a fresh worker logs in with them. The lifecycle lock makes
  // concurrent re-initialisations and an owner's stop take turns, so no thread is joined twice.
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
  stop_flag = true;
  { std::lock_guard<std::mutex> wake(worker_mutex); }
  worker_cv.notify_all();
  if (worker_thread.joinable()) worker_thread.join();
  worker_id = std::thread::id();
  if (is_connected()) report_status(DISCONNECTED);
  const std::string old_ip = get_ip();
  std::string new_ip = old_ip;
  if (auto ip = text_member(pending, "ip")) new_ip = *ip;
  {
    std::lock_guard<std::mutex> lock(rpc_mutex);
    session_token.clear();
    if (auto user = text_member(pending, "username")) login_user = *user;
    if (auto password = text_member(pending, "password")) login_password = *password;
    if (auto factory = text_member(pending, factory_password_setting)) factory_password = *factory;
    if (new_ip != old_ip) discovered_radio.reset();
  }
  if (new_ip != old_ip) {
    std::lock_guard<std::mutex> lock(webpage_mutex);
    radio_webpage.clear();
  }
  reset_radio_state();
  // Read through a const view: the non-const operator[] would insert a null member.
  const Json::Value& given = pending;
  extended_telemetry_enabled =
      given.isObject() && given["extended_telemetry"].isBool() && given["extended_telemetry"].asBool();
  if (!ConnectionDriver::init(pending)) return false;
  if (owner_stopped) return true;  // the owner stopped the driver: its settings wait for init
  stop_flag = false;
  worker_thread = std::thread([this] { worker(); });
  worker_id = worker_thread.get_id();
  return true;
}

bool ConnectionDriverDoodleLabs::connect_to_radio() {
  if (stop_flag) return false;
  // Held from the login to the end of the step: a host configure that came in between would
  // write against a cache the radio read has not filled yet.
  std::unique_lock<std::mutex> lock(connection_mutex);
  std::string password, factory;
  {
    std::lock_guard<std::mutex> rpc(rpc_mutex);
    session_token.clear();
    password = login_password;
    factory = factory_password;
  }
  if (!rpc_authenticate(password) && !rpc_authenticate(factory)) {
    lock.unlock();
    // A login cut short by stop is no refusal.
    if (!stop_flag) report_status(AUTHENTICATION_FAILED);
    return false;
  }
  if (stop_flag) return false;
  // Reported with connection_mutex held (the radio read and the configuration need the status
  // stored): a listener on this thread must not call this driver's configure (it is refused).
  report_status(CONNECTED);
  if (stop_flag) return false;
  request_all_settings();
  configure_unlocked(read_configuration());
  return !stop_flag;
}

bool ConnectionDriverDoodleLabs::is_datalink_detected() {
  std::optional<std::string> address;
  {
    std::lock_guard<std::mutex> lock(rpc_mutex);
    if (discovered_radio) address = discovered_radio->address;
  }
  const DriverStatusEnum current = status();
  if ((current == CONNECTED || current == CONFIGURING) && address) {
    if (request_rssi()) return true;
    if (ping(*address, kPingTimeout)) return true;
  }
  if (stop_flag) return false;
  const std::string ip = get_ip();
  discoverer->set_option(datalink::discovery::MsgProvider::destination_address(
      ip.empty() ? std::string("255.255.255.255") : ip, timing.discovery_port));
  std::optional<datalink::discovery::Candidate> found = discoverer->discover();
  {
    std::lock_guard<std::mutex> lock(rpc_mutex);
    discovered_radio = found;
  }
  std::lock_guard<std::mutex> lock(webpage_mutex);
  if (!found) {
    radio_webpage.clear();
    return false;
  }
  LOG_INFO("Discovered DoodleLabs: {}", loggable(found->info));
  radio_webpage = "https://" + found->address;
  return true;
}

bool ConnectionDriverDoodleLabs::request_rssi() {
  const DriverStatusEnum current = status();
  if (current == CONFIGURING) return true;
  if (current != CONNECTED || !has_discovered_radio()) return false;
  if (!has_session() && !rpc_login()) return false;
  try {
    Json::Value telemetry(Json::objectValue);
    telemetry["bandwidth"] = cached("wireless.radio0.chanbw").value_or("10");

    const std::string summary = file_exec("iwinfo", {});
    // A radio that no longer runs its wireless tools is a radio that is not answering.
    if (summary.empty()) return false;
    if (auto data = json::parse(summary); data && data->isObject()) {
      if (auto out = text_member(*data, "stdout")) {
        if (auto values = detail::parse_wireless_summary(*out)) {
          for (const auto& name : values->getMemberNames()) telemetry[name] = (*values)[name];
        }
      }
    }
    if (extended_telemetry_enabled) {
      const std::string stations = file_exec("iw", {"wlan0", "station", "dump"});
      if (stations.empty()) return false;
      if (auto data = json::parse(stations); data && data->isObject()) {
        if (auto out = text_member(*data, "stdout")) {
          if (auto values = detail::parse_station_dump(*out, station_pattern_copy())) {
            for (const auto& name : values->getMemberNames()) telemetry[name] = (*values)[name];
          }
        }
      }
    }
    report_telemetry(json::to_string(telemetry, false));
    return true;
  } catch (const std::exception& e) {
    LOG_ERROR("Exception in request_rssi: {}", e.what());
    return false;
  }
}

bool ConnectionDriverDoodleLabs::wait_cycle() {
  std::unique_lock<std::mutex> lock(worker_mutex);
  worker_cv.wait_for(lock, timing.cycle, [this] { return stop_flag.load(); });
  return !stop_flag;
}

void ConnectionDriverDoodleLabs::worker_cycle(std::chrono::steady_clock::time_point& next_detection,
                                              bool& first_miss) {
  const bool detected = std::chrono::steady_clock::now() >= next_detection && is_datalink_detected();
  if (stop_flag) return;
  if (!detected) {
    if (first_miss) {
      report_status(DISCONNECTED);
      first_miss = false;
    }
    const DriverStatusEnum current = status();
    if (current == CONNECTED || current == CONFIGURING) {
      LOG_WARN("Radio timeout!");
      {
        std::lock_guard<std::mutex> lock(rpc_mutex);
        discovered_radio.reset();
        session_token.clear();
      }
      report_status(DISCONNECTED);
      reset_radio_state();
      next_detection = std::chrono::steady_clock::now() + timing.lost_pause;
      std::lock_guard<std::mutex> lock(webpage_mutex);
      radio_webpage.clear();
    }
  } else {
    // The one early 100 is for a radio not found at start; a radio found and later lost is a
    // timeout below, which also forgets its session and cache.
    first_miss = false;
    const DriverStatusEnum current = status();
    if (current != CONNECTED && current != CONFIGURING) {
      LOG_INFO("Trying to connect to radio.");
      if (connect_to_radio()) {
        // Not after a stop: stop's 100 is the last word.
        if (!stop_flag) report_status(CONNECTED);
      } else {
        reset_radio_state();
      }
    }
  }
  bool renew = false;
  {
    std::lock_guard<std::mutex> lock(rpc_mutex);
    renew = !session_token.empty() && session_expiry < std::chrono::steady_clock::now();
  }
  if (renew) request_firmware_version();
}

void ConnectionDriverDoodleLabs::worker() {
  worker_id = std::this_thread::get_id();
  set_thread_name("Worker" + name());
  LOG_INFO("Starting ConnectionDriverDoodleLabs worker thread.");
  auto next_detection = std::chrono::steady_clock::now();
  bool first_miss = true;
  while (!stop_flag) {
    try {
      worker_cycle(next_detection, first_miss);
    } catch (const std::exception& e) {
      LOG_ERROR("DoodleLabs worker cycle failed: {}", e.what());
    }
    if (!wait_cycle()) break;
  }
  LOG_INFO("Ending ConnectionDriverDoodleLabs worker thread.");
}

// ---- test seams -------------------------------------------------------------------------------

void ConnectionDriverDoodleLabs::set_discovered_radio(const datalink::discovery::Candidate& candidate) {
  std::lock_guard<std::mutex> lock(rpc_mutex);
  discovered_radio = candidate;
}

bool ConnectionDriverDoodleLabs::has_discovered_radio() {
  std::lock_guard<std::mutex> lock(rpc_mutex);
  return discovered_radio.has_value();
}

bool ConnectionDriverDoodleLabs::has_session() {
  std::lock_guard<std::mutex> lock(rpc_mutex);
  return !session_token.empty();
}

uint32_t ConnectionDriverDoodleLabs::next_request_id() {
  std::lock_guard<std::mutex> lock(rpc_mutex);
  return request_id;
}

Json::Value ConnectionDriverDoodleLabs::pending_configuration_copy() {
  std::lock_guard<std::mutex> lock(connection_mutex);
  return pending_configuration;
}

}  // namespace doodle_labs

std::unique_ptr<ConnectionDriver> dorvik::creators::doodle_labs() {
  return std::make_unique<doodle_labs::ConnectionDriverDoodleLabs>();
}
