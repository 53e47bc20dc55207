/*
 * Runs one Microhard radio from a worker thread that goes through discovery, connection, login and
 * a full read of the radio's values, then stays in a phase that sends queued set commands or, with
 * none queued, polls signal values. configure does not talk to the radio itself: it leaves work in
 * pending_configuration or set_queue and waits for the worker. config_mutex guards those two and
 * target_ip, values_mutex the radio record and the product texts; where both are held,
 * config_mutex is taken first. A lost connection leads back to discovery.
 */
#include "microhard/microhard_driver.h"

#include <stdexcept>
#include <system_error>

#include "driver_creators.h"
#include "driver_templates.h"
#include "json_conv.h"
#include "microhard/microhard_discovery.h"
#include "utility/json_util.h"
#include "utility/log.h"
#include "utility/net/l2_broadcast_socket.h"
#include "utility/utility.h"

namespace microhard {

namespace {

using State = MicrohardTransactionState;
using ReadResult = TelnetSession::ReadResult;

constexpr auto kDiscoveryWindow = std::chrono::seconds(1);
constexpr auto kMaxPing = std::chrono::milliseconds(40);
// Counts misses in a row, since an answer resets the count: the first and second only switch the
// poll to the other value, the third reports CONNECTION_LOST.
constexpr int kPollFailuresLost = 3;
// The console password of a factory-fresh radio, unless the "factory_password" setting says
// otherwise.
constexpr const char* kFactoryPassword = "vobex";
constexpr const char* kFactoryPasswordSetting = "factory_password";

// A radio answer as it may appear in a log line: cut, and escaped so it cannot forge lines.
std::string loggable_answer(const std::string& answer) {
  // The cut comes before the JSON quoting, so it cannot split an escape sequence.
  return json::to_string(Json::Value(cut_for_log(answer)), false);
}

}  // namespace

std::optional<datalink::discovery::Candidate> discovery::MsgDecoder::decode(const net::Datagram& reply) {
  auto decoded = decode_reply(reply.data, reply.source.address, reply.source.port);
  if (!decoded) return std::nullopt;
  datalink::discovery::Candidate candidate;
  candidate.address = decoded->address;
  // This is the port the discovery reply came from; the console connection uses timing.telnet_port
  // instead.
  candidate.port = decoded->port;
  candidate.info = decoded->info;
  return candidate;
}

const std::string ConnectionDriverMicrohard::type_name = driver_templates::microhard().type_name;
const std::string ConnectionDriverMicrohard::settings_template =
    driver_templates::microhard().settings_template;
const std::string ConnectionDriverMicrohard::defaults_template =
    driver_templates::microhard().defaults_template;

ConnectionDriverMicrohard::ConnectionDriverMicrohard() : ConnectionDriverMicrohard(Timing{}) {}

// The discoverer keeps a callback that reads stop_flag through this, so the worker has to be
// joined before the members go away. The broadcast destination is only a start value: run_discover
// passes its own before each search.
ConnectionDriverMicrohard::ConnectionDriverMicrohard(const Timing& timing_) : timing(timing_) {
  net::Datagram request;
  request.source = {"0.0.0.0", 80};
  request.destination = {"255.255.255.255", discovery::kRadioPort};
  request.data = discovery::request_bytes();
  discoverer = std::make_unique<datalink::discovery::MsgSendingDiscoverer>(
      std::make_unique<net::L2BroadcastSocket>(discovery::kLocalPort),
      std::make_unique<datalink::discovery::SimpleMsgProvider>(request),
      std::make_unique<discovery::MsgDecoder>(),
      std::make_unique<datalink::discovery::LowestPingSelector>(kMaxPing), kDiscoveryWindow,
      [this] { return stop_flag.load(); });
}

ConnectionDriverMicrohard::~ConnectionDriverMicrohard() {
  stop_flag = true;
  worker_cv.notify_all();
  stop_worker();
  telnet.close();
}

std::string ConnectionDriverMicrohard::state_to_string(MicrohardTransactionState state) {
  switch (state) {
    case State::DISCOVER:
      return "DISCOVER";
    case State::CONNECT:
      return "CONNECT";
    case State::LOGIN:
      return "LOGIN";
    case State::PASSWORD:
      return "PASSWORD";
    case State::READ_CONFIG:
      return "READ_CONFIG";
    case State::SET_CONFIG:
      return "SET_CONFIG";
  }
  return "UNKNOWN";
}

// ---- lifecycle --------------------------------------------------------------------------------

bool ConnectionDriverMicrohard::init(const Json::Value& settings) {
  if (on_worker_thread()) {
    LOG_ERROR("Microhard driver {}: init from its own worker is ignored", name());
    return false;
  }
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(config_mutex);
    ok = ConnectionDriver::init(settings);
    // target_ip holds what the host asked for, while run_discover stores the address it found with
    // set_ip. With an empty target_ip each new search is therefore a broadcast again, not tied to
    // the radio found last.
    if (ok) target_ip = get_ip();
  }
  // config_mutex is released first: the worker being joined may be waiting for it.
  if (ok) {
    // Cleared before start_worker, which returns without starting a thread while it is set.
    owner_stopped = false;
    start_worker();
  }
  return ok;
}

bool ConnectionDriverMicrohard::on_worker_thread() const {
  return worker_id.load() == std::this_thread::get_id();
}

// Returns true once the worker is joined, false when called on the worker, which cannot join
// itself. lifecycle_mutex makes stops and starts take turns, so two callers never join the same
// thread at once.
bool ConnectionDriverMicrohard::stop_worker() {
  // A status callback on the worker may call stop: there it only flags, the owner joins.
  if (on_worker_thread()) return false;
  std::lock_guard<std::mutex> lock(lifecycle_mutex);
  if (on_worker_thread()) return false;
  // Again under the lock: a start that ran since the caller flagged may have cleared the flag.
  stop_flag = true;
  { std::lock_guard<std::mutex> wake(worker_mutex); }
  // The empty lock just before closes a gap: the worker tests stop_flag under worker_mutex before
  // it sleeps, so this wake-up cannot fall between test and sleep and leave the worker asleep
  // until step_wait runs out.
  worker_cv.notify_all();
  if (worker_thread.joinable()) worker_thread.join();
  // Thread ids can be reused after a join; a stale one could make an unrelated thread look like
  // the worker and have its calls ignored.
  worker_id = std::thread::id();
  telnet.close();
  return true;
}

void ConnectionDriverMicrohard::stop() {
  // Until the next init: a configure with a new "ip" meanwhile must not start a worker.
  if (!on_worker_thread()) owner_stopped = true;
  stop_flag = true;
  { std::lock_guard<std::mutex> lock(worker_mutex); }
  worker_cv.notify_all();
  stop_worker();
}

// Replaces a running worker: the old one is flagged, woken and joined before the new one starts.
// init and configure turn away calls made on the worker, which would otherwise try to join itself
// here.
void ConnectionDriverMicrohard::start_worker() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
  // Tested under the lock that stop joins under, so a stop and a start cannot cross.
  if (owner_stopped) return;
  stop_flag = true;
  { std::lock_guard<std::mutex> lock(worker_mutex); }
  worker_cv.notify_all();
  if (worker_thread.joinable()) worker_thread.join();
  telnet.close();
  // Cleared only after the join; earlier, the old worker could miss the stop and the join would
  // not return.
  stop_flag = false;
  worker_thread = std::thread([this] { worker(); });
  worker_id = worker_thread.get_id();
}

void ConnectionDriverMicrohard::worker() {
  // Stored here as well as in start_worker, so a status callback early in the thread's life is
  // recognised even if start_worker has not stored the id yet.
  worker_id = std::this_thread::get_id();
  {
    // A restarted worker begins with a new discovery: the old connection is gone, and a new
    // "ip" must be searched for. Set here, on the worker, so the state lock is never taken
    // under lifecycle_mutex.
    std::lock_guard<std::mutex> lock(mutex);
    state = State::DISCOVER;
    observed_state = State::DISCOVER;
  }
  set_thread_name("Worker" + name());
  LOG_INFO("Starting ConnectionDriverMicrohard worker thread.");
  while (!stop_flag) {
    try {
      bool stopped_after_change = false;
      // A step that returns true is followed at once by the next one, a false one by the wait
      // below. A stop noticed after a true step ends the worker without the DISCONNECTED report.
      while (step()) {
        if (stop_flag) {
          stopped_after_change = true;
          break;
        }
      }
      if (stopped_after_change) {
        telnet.close();
        return;
      }
    } catch (const std::exception& e) {
      LOG_ERROR("Microhard worker step failed: {}", e.what());
    }
    std::unique_lock<std::mutex> lock(worker_mutex);
    worker_cv.wait_for(lock, timing.step_wait, [this] { return stop_flag.load(); });
  }
  // An exception that leaves a thread function terminates the process, so this last report is
  // guarded like the steps above.
  try {
    report_status(DISCONNECTED);
  } catch (const std::exception& e) {
    LOG_ERROR("Microhard status report failed: {}", e.what());
  }
  telnet.close();
}

// False can mean "not yet" as well as "refused": settings given with a new address, or before the
// worker has reached SET_CONFIG, are kept in pending_configuration and applied later by
// run_set_config. In the SET_CONFIG phase the call blocks until its commands are answered or the
// time budget is spent.
bool ConnectionDriverMicrohard::configure(const Json::Value& settings) {
  if (on_worker_thread()) {
    // Status callbacks run on the worker with its locks held; waiting here would wait for itself.
    LOG_ERROR("Microhard driver {}: configure from its own worker is ignored", name());
    return false;
  }
  if (settings.isNull()) return true;
  if (!settings.isObject()) return ConnectionDriver::configure(settings);

  auto ip = setting_text(settings, "ip");
  {
    std::unique_lock<std::mutex> lock(config_mutex);
    if (ip && *ip != target_ip) {
      // The "ip" member is left out of the pending settings because target_ip carries it to the
      // next discovery.
      if (!pending_configuration.isObject()) pending_configuration = Json::Value(Json::objectValue);
      for (const auto& member : settings.getMemberNames())
        if (member != "ip") pending_configuration[member] = settings[member];
      target_ip = *ip;
      lock.unlock();
      start_worker();
      return false;
    }
    if (!is_connected() || observed_state.load() != State::SET_CONFIG) {
      // Calls are merged member by member: {"channel":"5"} followed by {"tx_power":"20"} leaves
      // both pending, and a repeated member keeps its latest value.
      if (!pending_configuration.isObject()) pending_configuration = Json::Value(Json::objectValue);
      for (const auto& member : settings.getMemberNames()) pending_configuration[member] = settings[member];
      return false;
    }
  }
  if (stop_flag) return false;

  // One deadline covers both waits below: of a 10 s budget, 4 s spent on earlier commands leave 6
  // s for this call's own.
  const auto deadline = std::chrono::steady_clock::now() + timing.configure_budget;
  if (!wait_for_empty_set_queue(deadline)) return false;
  // A factory-fresh radio is sent no set commands, so the call succeeds at this point without
  // storing or queueing the settings.
  if (preconfigured) return true;
  if (!ConnectionDriver::configure(settings)) return false;
  // Ties this call to its own commands: one of them being refused, timed out or dropped sets the
  // flag that decides the return value.
  auto batch = std::make_shared<SetBatch>();
  {
    Json::Value snapshot = read_configuration();
    std::lock_guard<std::mutex> lock(config_mutex);
    std::lock_guard<std::mutex> values_lock(values_mutex);
    prepare_set_config_queue(snapshot, radio, set_queue, batch);
  }
  if (!wait_for_empty_set_queue(deadline)) return false;
  return !batch->refused;
}

bool ConnectionDriverMicrohard::wait_for_empty_set_queue(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(config_mutex);
      // run_set_config holds config_mutex from taking a command off the queue until its answer is
      // handled. An empty queue seen here thus means that the last command is finished and its
      // batch marked if it failed.
      if (set_queue.empty()) return true;
    }
    // Tested after the queue, so a queue emptied right at the deadline still counts as done.
    // Outside SET_CONFIG the worker sends nothing from the queue, and waiting longer would be
    // pointless.
    if (stop_flag || !is_connected() || observed_state.load() != State::SET_CONFIG ||
        std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Queues nothing by itself; differing settings go out after the next configure call or full read.
void ConnectionDriverMicrohard::exit_preconfigured_mode() { preconfigured = false; }

// ---- state machine ----------------------------------------------------------------------------

usm::Transition ConnectionDriverMicrohard::run_state(MicrohardTransactionState s) {
  switch (s) {
    case State::DISCOVER:
      return run_discover();
    case State::CONNECT:
      return run_connect();
    case State::LOGIN:
      return run_login();
    case State::PASSWORD:
      return run_password();
    case State::READ_CONFIG:
      return run_read_config();
    case State::SET_CONFIG:
      return run_set_config();
  }
  return usm::ERROR;
}

MicrohardTransactionState ConnectionDriverMicrohard::transition(MicrohardTransactionState s,
                                                                usm::Transition result) {
  // A failure at whichever stage starts over with a search, and so with a new login and a new full
  // read, instead of resuming on a doubtful connection.
  if (result != usm::NEXT1) return State::DISCOVER;
  switch (s) {
    case State::DISCOVER:
      return State::CONNECT;
    case State::CONNECT:
      return State::LOGIN;
    case State::LOGIN:
      return State::PASSWORD;
    case State::PASSWORD:
      return State::READ_CONFIG;
    case State::READ_CONFIG:
      return State::SET_CONFIG;
    case State::SET_CONFIG:
      return State::DISCOVER;
  }
  return State::DISCOVER;
}

void ConnectionDriverMicrohard::print_transition(MicrohardTransactionState from, MicrohardTransactionState to,
                                                 usm::Transition result) {
  LOG_INFO("{} -> {} [{}]", state_to_string(from), state_to_string(to), transition_to_string(result));
  // configure and wait_for_empty_set_queue read this copy without taking the state lock.
  observed_state = to;
}

usm::Transition ConnectionDriverMicrohard::run_discover() {
  report_status(DISCONNECTED);
  std::string destination;
  {
    std::lock_guard<std::mutex> lock(config_mutex);
    destination = target_ip.empty() ? "255.255.255.255" : target_ip;
  }
  datalink::discovery::MsgProvider::destination_address option;
  option.address = destination;
  option.port = discovery::kRadioPort;
  discoverer->set_option(option);
  auto candidate = discoverer->discover();
  if (!candidate) return usm::REPEAT;
  const Json::Value& info = candidate->info;
  // The asString calls below rely on each of these being a text; an incomplete candidate is passed
  // over and the search repeated.
  for (const char* member : {"mac", "description", "product_name", "firmware_version", "network_id"})
    if (!info.isObject() || !info.isMember(member) || !info[member].isString()) return usm::REPEAT;

  const std::string network_id = info["network_id"].asString();
  {
    std::lock_guard<std::mutex> lock(values_mutex);
    mac = info["mac"].asString();
    description = info["description"].asString();
    product_name = info["product_name"].asString();
    firmware_version = info["firmware_version"].asString();
    radio.network_id = network_id;
  }
  // Matches at the start of the text only: "default-12" counts as factory-fresh, "my-default-12"
  // does not. The flag then keeps run_read_config and run_set_config from queueing set commands.
  const bool factory_fresh = network_id.rfind("default-", 0) == 0;
  preconfigured = factory_fresh;
  if (factory_fresh) set_autopair(true);
  set_ip(candidate->address);
  LOG_INFO("Discovered {}Microhard at: \"{}\" with info: {}", factory_fresh ? "preconfigured " : "",
           candidate->address, json::to_string(info, true));
  return usm::NEXT1;
}

// Opens the console connection and waits for its login prompt. Failures are reported as
// CONNECTION_FAILED with two exceptions: a stop ends the step without a report, and a missing
// local socket is only logged and tried again.
usm::Transition ConnectionDriverMicrohard::run_connect() {
  telnet.close();
  const std::string ip = get_ip();
  switch (telnet.connect(ip, timing.telnet_port, timing.connect, stop_flag)) {
    case TelnetSession::ConnectResult::connected:
      break;
    case TelnetSession::ConnectResult::no_socket:
      LOG_ERROR("Failed to create socket");
      return usm::REPEAT;
    case TelnetSession::ConnectResult::stopped:
      return usm::ERROR;
    case TelnetSession::ConnectResult::bad_address:
    case TelnetSession::ConnectResult::failed:
      telnet.close();
      report_status(CONNECTION_FAILED);
      return usm::ERROR;
  }
  std::string answer;
  switch (telnet.read_until({"login:"}, {"incorrect"}, answer, timing.login, stop_flag)) {
    case ReadResult::matched:
      LOG_INFO("Connected to {}", ip);
      return usm::NEXT1;
    case ReadResult::stopped:
      return usm::ERROR;
    default:
      report_status(CONNECTION_FAILED);
      return usm::ERROR;
  }
}

// run_connect returned on the login prompt, so the name can be sent at once; the password prompt
// awaited here is in turn what run_password answers.
usm::Transition ConnectionDriverMicrohard::run_login() {
  telnet.send_line("admin");
  std::string answer;
  switch (telnet.read_until({"Password:"}, {"incorrect"}, answer, timing.login, stop_flag)) {
    case ReadResult::matched:
      return usm::NEXT1;
    case ReadResult::stopped:
      return usm::ERROR;
    default:
      report_status(AUTHENTICATION_FAILED);
      return usm::ERROR;
  }
}

// Falls back to the built-in default when the setting is missing, empty, or neither a text nor a
// whole number.
std::string ConnectionDriverMicrohard::factory_password() const {
  auto configured = setting_text(read_configuration(), kFactoryPasswordSetting);
  return configured && !configured->empty() ? *configured : kFactoryPassword;
}

usm::Transition ConnectionDriverMicrohard::run_password() {
  // Refilled at each login, so a read cut short by a lost connection starts again from the first
  // command.
  read_queue.assign(read_commands().begin(), read_commands().end());

  // Alternate between the configured password and the factory default until one works.
  std::string password;
  bool sent_default = false;
  {
    std::lock_guard<std::mutex> lock(values_mutex);
    password = radio.login_password;
  }
  // login_password doubles as the memory of the last attempt. Starting empty, the first attempt
  // stores and sends the configured password; if that is refused it stays stored, so the second
  // attempt takes the factory one; if that fails too, it is cleared below and the third attempt
  // uses the configured password again.
  if (!password.empty()) {
    password = factory_password();
    sent_default = true;
  } else {
    std::optional<std::string> configured;
    {
      std::lock_guard<std::mutex> lock(config_mutex);
      // A password still pending goes before the stored one. Pending settings are otherwise
      // applied only in run_set_config, after the login, so a corrected password could not help to
      // get in.
      configured = setting_text(pending_configuration, "password");
    }
    if (!configured || configured->empty()) configured = setting_text(read_configuration(), "password");
    password = configured.value_or("");
  }
  if (!is_safe_field(password)) {
    // A line end inside would send console commands of its own.
    LOG_WARN("Refused setting \"password\" for the radio: ********");
    password.clear();
  }
  {
    std::lock_guard<std::mutex> lock(values_mutex);
    radio.login_password = password;
  }

  telnet.send_line(password);
  std::string answer;
  const ReadResult result = telnet.read_until({"Entering"}, {"incorrect"}, answer, timing.login, stop_flag);
  if (result == ReadResult::matched) {
    poll_failures = 0;
    return usm::NEXT1;
  }
  if (result != ReadResult::stopped) report_status(AUTHENTICATION_FAILED);
  if (sent_default) {
    std::lock_guard<std::mutex> lock(values_mutex);
    radio.login_password.clear();
  }
  return usm::ERROR;
}

// Shared by the read, set and poll steps. It blocks the worker while waiting, so the caller should
// hold no lock that other threads need quickly; values_mutex is not held during it.
TelnetSession::ReadResult ConnectionDriverMicrohard::exchange(const std::string& command,
                                                              const std::list<std::string>& expected,
                                                              const std::list<std::string>& failures,
                                                              std::string& answer,
                                                              std::chrono::milliseconds timeout) {
  // Late answers of an earlier command must not be taken for this one's.
  telnet.discard_input();
  telnet.send_line(command);
  return telnet.read_until(expected, failures, answer, timeout, stop_flag);
}

// Sends one read command per call. With eight queued, calls one to eight work through them, and
// the ninth compares the values with the settings, builds the set queue and moves on.
usm::Transition ConnectionDriverMicrohard::run_read_config() {
  report_status(CONNECTED);
  if (!read_queue.empty()) {
    const std::string command = read_queue.front();
    read_queue.pop_front();
    std::string answer;
    switch (exchange(command, {"OK"}, {"Invalid"}, answer, timing.command)) {
      case ReadResult::matched: {
        std::lock_guard<std::mutex> lock(values_mutex);
        parse_modem_response(answer, radio);
        return usm::REPEAT;
      }
      case ReadResult::timed_out:
      case ReadResult::oversized:
        report_status(CONFIGURATION_FAILED);
        return usm::ERROR;
      case ReadResult::closed:
        report_status(CONNECTION_LOST);
        return usm::ERROR;
      case ReadResult::stopped:
        return usm::REPEAT;
      // A refused read does not end the connection: the values it would have filled keep their
      // earlier content, and the next command follows.
      case ReadResult::refused:
        if (answer_may_be_logged(command)) LOG_INFO("{}", loggable_answer(answer));
        return usm::REPEAT;
    }
    return usm::REPEAT;
  }
  {
    Json::Value snapshot = read_configuration();
    std::lock_guard<std::mutex> lock(config_mutex);
    // Commands left from an earlier connection were built against older values.
    drop_set_queue();
    if (!preconfigured) {
      std::lock_guard<std::mutex> values_lock(values_mutex);
      // No batch is passed, because no configure call waits for the outcome of these particular
      // commands.
      prepare_set_config_queue(snapshot, radio, set_queue);
    }
  }
  return usm::NEXT1;
}

// The caller holds config_mutex. Marking the commands lets a configure call that still waits
// return false instead of taking the emptied queue for success.
void ConnectionDriverMicrohard::drop_set_queue() {
  for (auto& command : set_queue) mark_refused(command);
  set_queue.clear();
}

// Applies pending settings first, then sends one queued command per call, and polls only when the
// queue is empty, so telemetry pauses while settings go out. config_mutex is held throughout,
// including the wait for the radio, so a configure call may have to wait for one answer.
usm::Transition ConnectionDriverMicrohard::run_set_config() {
  std::lock_guard<std::mutex> lock(config_mutex);
  if (!pending_configuration.isNull()) {
    if (!preconfigured && ConnectionDriver::configure(pending_configuration)) {
      Json::Value snapshot = read_configuration();
      std::lock_guard<std::mutex> values_lock(values_mutex);
      prepare_set_config_queue(snapshot, radio, set_queue);
    }
    // Cleared even when the base class turned the settings down or the radio is preconfigured, so
    // they are tried once and not again on each call.
    pending_configuration = Json::Value();
  }
  if (set_queue.empty()) return run_poll();

  SetCommand command = std::move(set_queue.front());
  set_queue.pop_front();
  LOG_INFO("Sending command: {}", masked_command(command.command));
  std::string answer;
  const ReadResult result = exchange(command.command, {"OK"}, {"Invalid"}, answer, timing.command);
  // Covers a timeout, a closed connection and a stop as well as a refusal: the configure call
  // behind the batch must not report success for a command that was not accepted.
  if (result != ReadResult::matched) mark_refused(command);
  switch (result) {
    case ReadResult::matched:
      if (command.on_ok) {
        std::lock_guard<std::mutex> values_lock(values_mutex);
        // Brings the record in line with the radio, so the next comparison finds no difference and
        // does not queue the same setting again.
        command.on_ok(radio);
      }
      break;
    case ReadResult::timed_out:
    case ReadResult::oversized:
      if (answer_may_be_logged(command.command)) LOG_INFO("{}", loggable_answer(answer));
      report_status(CONFIGURATION_FAILED);
      // Commands still queued stay there until the full read after reconnecting drops them and
      // builds new ones.
      return usm::ERROR;
    case ReadResult::closed:
      report_status(CONNECTION_LOST);
      return usm::ERROR;
    case ReadResult::refused:
    case ReadResult::stopped:
      break;  // dropped; the same command is built again at the next full read
  }
  // Misses counted before this command no longer add up with later ones.
  poll_failures = 0;
  return usm::REPEAT;
}

usm::Transition ConnectionDriverMicrohard::run_poll() {
  const bool rssi = poll_rssi_next;
  std::string answer;
  const ReadResult result = exchange(poll_command(rssi), {"OK"}, {"ERROR"}, answer, timing.poll);
  switch (result) {
    case ReadResult::timed_out:
    case ReadResult::oversized:  // a console that only floods answers nothing
      if (++poll_failures >= kPollFailuresLost) {
        report_status(CONNECTION_LOST);
        return usm::ERROR;
      }
      // Switches after a miss too, so a radio that answers only one of the two questions is kept:
      // with SNR unanswered, each RSSI answer sets the count back to 0 and it does not reach 3.
      poll_rssi_next = !poll_rssi_next;
      return usm::REPEAT;
    case ReadResult::closed:
      report_status(CONNECTION_LOST);
      return usm::ERROR;
    case ReadResult::stopped:
      return usm::REPEAT;
    case ReadResult::matched:
    // A refusal still shows that the console is alive, so it resets the miss count as well;
    // telemetry goes out only if a number is found in the answer.
    case ReadResult::refused:
      break;
  }
  report_status(CONNECTED);
  if (auto value = parse_poll_value(answer)) report_telemetry(poll_telemetry(rssi, *value));
  poll_failures = 0;
  poll_rssi_next = !poll_rssi_next;
  return usm::REPEAT;
}

// ---- settings queries -------------------------------------------------------------------------

Json::Value ConnectionDriverMicrohard::connection_settings() {
  // Null rather than an empty list stands for "nothing to offer", which is why pairing_settings
  // tests for an array.
  if (!is_connected()) return Json::Value();
  std::lock_guard<std::mutex> lock(values_mutex);
  if (product_name.empty()) return Json::Value();
  return connection_settings_for(product_name, radio.bandwidth, radio.channel, radio.tx_power);
}

Json::Value ConnectionDriverMicrohard::pairing_settings() {
  Json::Value list;
  if (!string_to_json(settings_template, list) || !list.isArray())
    throw std::invalid_argument("Couldn't parse pairing settings!");
  if (is_connected()) {
    // This call locks values_mutex itself, and std::mutex is not recursive, so the lock must not
    // be held here.
    Json::Value options = connection_settings();
    if (options.isArray()) {
      for (const auto& entry : options) {
        // Transmit power is left out of the pairing list; the other entries are copied, since the
        // channel entry gets a description of its own.
        if (entry["name"] == "tx_power") continue;
        Json::Value copy = entry;
        if (copy["name"] == "channel") copy["description"] = "Pairing Channel";
        list.append(copy);
      }
    }
  }
  return list;
}

Json::Value ConnectionDriverMicrohard::get_configuration() const {
  // The configured values come first, and fill_configuration then adds the radio's channel and
  // power only where they are lacking, so a configured value is not replaced by the one read from
  // the radio.
  Json::Value configuration = ConnectionDriver::get_configuration();
  std::lock_guard<std::mutex> lock(values_mutex);
  fill_configuration(configuration, radio);
  return configuration;
}

}  // namespace microhard

std::unique_ptr<ConnectionDriver> dorvik::creators::microhard() {
  return std::make_unique<::microhard::ConnectionDriverMicrohard>();
}
