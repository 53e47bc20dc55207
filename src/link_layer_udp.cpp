#include "link_layer_udp.h"

#include <cstring>
#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utility/json_util.h"
#include "utility/log.h"
#include "utility/log_limiter.h"
#include "utility/src/platform/linux/blocking_datagram_socket.h"
#include "utility/utility.h"

namespace {

// The address part of a source "ip:port": a sender is one host, whatever ports it sends from.
std::string address_of(const std::string& source) { return source.substr(0, source.find(':')); }

// Joins the pieces of messages, one pending text per sender: a host cannot prefix another
// sender's message, and what is held back stays bounded.
class Reassembly {
 public:
  Reassembly(std::size_t max_bytes, std::size_t max_senders, utility::logging::LogLimiter& lines)
      : max_bytes_(max_bytes), max_senders_(max_senders), lines_(lines) {}

  // Takes one non-empty datagram; gives the whole message when this datagram ends one.
  std::optional<std::string> add(const std::string& source, const unsigned char* data, std::size_t size) {
    const bool ends_message = data[size - 1] == '\0';
    const auto* nul = static_cast<const unsigned char*>(std::memchr(data, '\0', size));
    const std::size_t length = nul != nullptr ? static_cast<std::size_t>(nul - data) : size;
    const char* text = reinterpret_cast<const char*>(data);

    auto it = pending_.find(source);
    if (it == pending_.end()) {
      if (ends_message) return std::string(text, length);  // the usual case: a whole message
      if (pending_.size() >= max_senders_) drop_least_recent(source);
      it = pending_.emplace(source, Pending{}).first;
    }
    Pending& pending = it->second;
    pending.last_use = ++clock_;
    if (!pending.discarding) {
      if (pending.text.size() + length > max_bytes_) {
        if (lines_.admit_line(address_of(source), spdlog::level::warn, "dropped messages"))
          LOG_WARN("Message from {} longer than {} bytes: dropped", source, max_bytes_);
        pending.text = std::string();
        pending.discarding = true;  // the rest of it, up to its final piece, goes too
      } else {
        pending.text.append(text, length);
      }
    }
    if (!ends_message) return std::nullopt;
    std::optional<std::string> message;
    if (!pending.discarding) message = std::move(pending.text);
    pending_.erase(it);
    return message;
  }

 private:
  struct Pending {
    std::string text;
    bool discarding = false;
    uint64_t last_use = 0;
  };

  // The line is counted against the sender that made room, which may be what floods.
  void drop_least_recent(const std::string& newcomer) {
    auto oldest = pending_.begin();
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    if (lines_.admit_line(address_of(newcomer), spdlog::level::warn, "dropped messages"))
      LOG_WARN("Too many unfinished messages: dropped the one from {}", oldest->first);
    pending_.erase(oldest);
  }

  const std::size_t max_bytes_;
  const std::size_t max_senders_;
  utility::logging::LogLimiter& lines_;
  std::unordered_map<std::string, Pending> pending_;
  uint64_t clock_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

LinkLayer::LinkLayer() : callback_slot_(std::make_shared<CallbackSlot>()) {}

LinkLayer::~LinkLayer() = default;

void LinkLayer::register_message_callback(MessageCallback callback) {
  std::lock_guard<std::mutex> lock(callback_slot_->mutex);
  callback_slot_->callback = std::move(callback);
}

void LinkLayer::report_message(CallbackSlot& slot, const std::string& message, const std::string& source) {
  // Held while the callback runs, so a replaced callback is never running afterwards.
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (slot.callback) slot.callback(message, source);
}

void LinkLayer::report_message(const std::string& message, const std::string& source) {
  report_message(*callback_slot_, message, source);
}

// ---------------------------------------------------------------------------------------------

struct LinkLayerUDP::Channel {
  utility::platform::BlockingDatagramSocket socket;  // closed when the last holder lets go
};

struct LinkLayerUDP::Receiver {
  Receiver(std::shared_ptr<Channel> channel_in, std::shared_ptr<CallbackSlot> slot_in,
           std::shared_ptr<utility::logging::LogBudget> log_budget)
      : channel(std::move(channel_in)),
        slot(std::move(slot_in)),
        bad_input_lines(5, 1024, utility::logging::LogLimiter::Clock::now, std::move(log_budget)),
        reassembly(kMaxPendingBytes, kMaxPendingSenders, bad_input_lines) {}

  std::atomic<bool> stop{false};
  const std::shared_ptr<Channel> channel;
  const std::shared_ptr<CallbackSlot> slot;
  // A sender that keeps sending what cannot be delivered is logged a few times a second, and all
  // of them together within the overall budget.
  utility::logging::LogLimiter bad_input_lines;
  Reassembly reassembly;
};

LinkLayerUDP::LinkLayerUDP(uint16_t port, std::shared_ptr<utility::logging::LogBudget> log_budget)
    : port_(port), log_budget_(std::move(log_budget)) {}

LinkLayerUDP::~LinkLayerUDP() {
  if (std::this_thread::get_id() == worker_id_.load()) {
    // Released from inside the callback: the thread holds what it needs and ends by itself.
    stop_ = true;
    if (receiver_) receiver_->stop = true;
    if (worker_.joinable()) worker_.detach();
    return;
  }
  close();
}

std::shared_ptr<LinkLayerUDP::Channel> LinkLayerUDP::channel() const {
  std::lock_guard<std::mutex> lock(channel_mutex_);
  return channel_;
}

bool LinkLayerUDP::init() {
  if (std::this_thread::get_id() == worker_id_.load()) {
    LOG_ERROR("Error starting worker thread: may already be running?");
    return false;
  }
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  if (worker_.joinable()) {
    LOG_ERROR("Error starting worker thread: may already be running?");
    return false;
  }
  if (stop_) {
    LOG_ERROR("Link layer was closed and cannot be started again");
    return false;
  }

  auto channel = std::make_shared<Channel>();
  using OpenStep = utility::platform::BlockingDatagramSocket::OpenStep;
  const OpenStep step = channel->socket.open(port_, kReceiveTimeout);
  if (step != OpenStep::none) {
    // One line with the system's reason: the commonest case, a port another program holds,
    // must be readable at the default level.
    const std::string reason = std::system_category().message(channel->socket.error());
    switch (step) {
      case OpenStep::create:
        LOG_ERROR("Error creating socket: {}", reason);
        break;
      case OpenStep::option:
        LOG_ERROR("Error in setsockopt: {}", reason);
        break;
      case OpenStep::bind:
        LOG_ERROR("Error binding socket to port {}: {}", port_.load(), reason);
        break;
      default:
        LOG_ERROR("Error getting socket port: {}", reason);
        break;
    }
    return false;
  }
  port_ = channel->socket.local_port();

  receiver_ = std::make_shared<Receiver>(channel, callback_slot_, log_budget_);
  {
    std::lock_guard<std::mutex> lock(channel_mutex_);
    channel_ = channel;
  }
  // The thread starts work only once worker_ is assigned: a callback that closes or releases this
  // object reads it.
  std::promise<void> published;
  try {
    worker_ = std::thread([this, receiver = receiver_, ready = published.get_future()]() mutable {
      ready.wait();
      // Written before any callback can run on this thread, while this object is certainly alive.
      worker_id_ = std::this_thread::get_id();
      receive_loop(std::move(receiver));
    });
  } catch (const std::system_error& e) {
    LOG_ERROR("Error starting worker thread: {}", e.what());
    receiver_.reset();
    std::lock_guard<std::mutex> lock(channel_mutex_);
    channel_.reset();
    return false;
  }
  published.set_value();
  return true;
}

void LinkLayerUDP::close() {
  if (std::this_thread::get_id() == worker_id_.load()) {
    // From inside the callback: a thread cannot join itself, so only flag the stop.
    stop_ = true;
    if (receiver_) receiver_->stop = true;
    return;
  }
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  stop_ = true;
  if (receiver_) receiver_->stop = true;
  if (auto open_channel = channel()) open_channel->socket.wake_receivers();
  if (worker_.joinable()) worker_.join();
  worker_id_ = std::thread::id();  // a later thread may be given the same id
  receiver_.reset();
  std::lock_guard<std::mutex> lock(channel_mutex_);
  channel_.reset();  // closes the socket once no send holds it any more
}

bool LinkLayerUDP::send(const std::string& text, const Json::Value& parameters) {
  const bool is_object = parameters.isObject();
  if (!is_object || !parameters.isMember("remote_ip") || !parameters["remote_ip"].isString()) {
    LOG_ERROR("Parameters don't contain remote ip.");
    return false;
  }
  const Json::Value& port = parameters["port"];
  if (!port.isUInt() || port.asUInt() > 0xffff) {
    LOG_ERROR("Parameters don't contain port.");
    return false;
  }
  return send(text, parameters["remote_ip"].asString(), static_cast<uint16_t>(port.asUInt()));
}

bool LinkLayerUDP::send(const std::string& text, const std::string& ip, uint16_t port) {
  const auto open_channel = channel();
  if (!open_channel) {
    LOG_ERROR("Link layer is not open: nothing sent to {}:{}", cut_for_log(ip, 64), port);
    return false;
  }
  int error = 0;
  using SendResult = utility::platform::BlockingDatagramSocket::SendResult;
  // The text and its terminating NUL make the datagram.
  switch (open_channel->socket.send_to(text.c_str(), text.size() + 1, ip, port, error)) {
    case SendResult::sent:
      return true;
    case SendResult::bad_address:
      LOG_ERROR("error in ip address: {}", cut_for_log(ip, 64));
      return false;
    default:
      LOG_ERROR("sendto error: {} - {}", error, std::system_category().message(error));
      return false;
  }
}

void LinkLayerUDP::receive_loop(std::shared_ptr<Receiver> receiver) {
  set_thread_name("WorkerLinkLayerUDP");
  std::vector<unsigned char> buffer(kMaxDatagramSize);
  using Kind = utility::platform::BlockingDatagramSocket::Received::Kind;
  while (!receiver->stop) {
    try {
      const auto received = receiver->channel->socket.receive(buffer.data(), buffer.size());
      if (receiver->stop) break;
      switch (received.kind) {
        case Kind::nothing:
          continue;
        case Kind::error:
          // Not a time-out: wait a little so that a lasting error cannot spin this thread.
          LOG_DEBUG("Link layer receive failed: {}", std::system_category().message(received.error));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        case Kind::oversize:
          if (receiver->bad_input_lines.admit_line(address_of(received.source), spdlog::level::debug,
                                                   "dropped datagrams"))
            LOG_DEBUG("Dropped a datagram of {} bytes from {}", received.size, received.source);
          continue;
        case Kind::datagram:
          break;
      }
      auto message = receiver->reassembly.add(received.source, buffer.data(), received.size);
      if (message) report_message(*receiver->slot, *message, received.source);
    } catch (const std::exception& e) {
      LOG_ERROR("Caught exception: {}", e.what());
    }
  }
}
