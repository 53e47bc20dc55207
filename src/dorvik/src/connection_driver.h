#pragma once

// The driver interface: the one type through which the core configures a ground radio or link,
// reads its settings lists and addresses, and hears its status and telemetry.
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "json_conv.h"
#include "utility/export.h"

// Status codes a driver reports. A driver counts as connected while its status is 101 or 102;
// a new driver holds 0, which is no member and counts as not connected.
enum DriverStatusEnum : int {
  GENERIC_ERROR = -100,
  CONNECTION_FAILED = -101,
  AUTHENTICATION_FAILED = -102,
  CONFIGURATION_FAILED = -103,
  CONNECTION_LOST = -104,
  DISCONNECTED = 100,
  CONNECTED = 101,
  CONFIGURING = 102,
};

class OSTREL_API ConnectionDriver {
 public:
  using StatusCallback = std::function<void(const DriverStatusEnum&)>;
  using TelemetryCallback = std::function<void(const std::string&)>;

  ConnectionDriver();
  ConnectionDriver(const ConnectionDriver&) = delete;
  ConnectionDriver& operator=(const ConnectionDriver&) = delete;
  ConnectionDriver(ConnectionDriver&&) = delete;
  ConnectionDriver& operator=(ConnectionDriver&&) = delete;

  // Virtual operations, in slot order.
  virtual ~ConnectionDriver();
  virtual bool is_radio() = 0;
  virtual std::string get_type() const = 0;
  virtual Json::Value pairing_settings() = 0;
  virtual Json::Value connection_settings() = 0;
  // Replaces the settings; false for a document that is neither an object nor null.
  virtual bool init(const Json::Value& settings);
  virtual void stop();
  // Merges the members of changes into the settings (objects replaced whole); false for a
  // document that is neither an object nor null, which changes nothing.
  virtual bool configure(const Json::Value& changes);
  virtual void exit_preconfigured_mode();
  virtual std::string get_local_ip() const;
  virtual std::string get_network_interface() const;
  // The pairing configuration plus "type" while connected (101 or 102); null otherwise.
  virtual Json::Value get_broadcast_info() const;
  // The settings named by the "pairing" object of the defaults template; null when none are set.
  virtual Json::Value get_configuration() const;
  virtual Json::Value read_configuration() const;
  virtual Json::Value get_defaults() const = 0;  // has a body answering null
  virtual std::chrono::seconds get_reconnect_timeout() const;
  virtual std::string get_radio_webpage();

 protected:
  virtual std::string get_ip() const;
  virtual void set_ip(const std::string& ip);
  // Called with the settings lock held shared: an override must not take that lock.
  virtual int get_default_rtsp_jitter_buffer() const;

 public:
  // Settings accessors. A setting of the wrong JSON type never throws: it is logged once per
  // driver and key, and the accessor answers its default.
  std::string name() const;
  void rename(const std::string& name);
  bool autopair() const;
  void set_autopair(bool value);
  bool is_mavlink_enabled() const;
  int download_bandwidth() const;
  int streaming_priority() const;
  int rtsp_jitter_buffer() const;

  DriverStatusEnum status() const;
  bool is_connected() const;

  // Written only while the driver is initialised, before other threads see it.
  void add_custom_setting(std::string name, std::string value);
  std::map<std::string, std::string> custom_settings() const;

  // A new registration replaces the old one (an empty function unregisters). It waits until
  // every running callback of that kind has returned, so a callback must not register one.
  void register_status_callback(const StatusCallback& callback);
  void register_telemetry_callback(const TelemetryCallback& callback);

 protected:
  // While a status callback is registered: stores the value (logging a change), then calls the
  // callback, so a listener woken by it reads the new status. Without a callback: nothing.
  void report_status(const DriverStatusEnum& status);
  void report_telemetry(const std::string& json_text) const;

 private:
  enum class SettingKey : unsigned;
  std::string text_setting(const char* key, SettingKey which) const;
  int int_setting(const char* key, SettingKey which, int fallback) const;
  void warn_wrong_type(const char* key, SettingKey which, const Json::Value& value) const;

  Json::Value settings;
  mutable std::shared_mutex settings_mutex;
  TelemetryCallback telemetry_callback;
  mutable std::shared_mutex telemetry_mutex;
  StatusCallback status_callback;
  mutable std::shared_mutex status_mutex;
  std::atomic<int> stored_status{0};
  std::map<std::string, std::string> custom;
  mutable std::atomic<unsigned> warned_keys{0};
};

// Ties a concrete driver class T to its type name and templates. T provides the static texts
// T::type_name, T::settings_template and T::defaults_template (see driver_templates.h); they are
// read when called, never during static initialisation.
template <typename T>
class ConnectionDriverBase : public virtual ConnectionDriver {
 public:
  std::string get_type() const override { return T::type_name; }

  Json::Value get_defaults() const override {
    std::optional<Json::Value> defaults = json::parse(T::defaults_template);
    if (!defaults) throw std::invalid_argument("Invalid default settings for " + std::string(T::type_name));
    return std::move(*defaults);
  }

  static std::unique_ptr<ConnectionDriverBase<T>> create() { return std::make_unique<T>(); }
  static std::string static_settings() { return T::settings_template; }
};
