#pragma once

// Drivers of links the operating system already provides (a tunnel, a Herelink ground unit, a
// USB-C adapter, a WiFi network): the link counts as up while a local interface matches the
// "ip" setting, by interface name prefix or by subnet.
#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "connection_driver.h"

class IConnectionDriverGeneric : public virtual ConnectionDriver {
 public:
  IConnectionDriverGeneric() = default;
  ~IConnectionDriverGeneric() override;

  bool is_radio() override;
  // The "Generic" settings template; std::invalid_argument when it does not parse.
  Json::Value pairing_settings() override;
  Json::Value connection_settings() override;
  // Stores the settings; with the address watch on, reports DISCONNECTED and starts the worker
  // "Worker" + name(). A second init while the worker runs only replaces the settings.
  bool init(const Json::Value& settings) override;

 protected:
  // Ends and joins the address watch. The most-derived class calls it first in its destructor,
  // while the worker can still call its overrides; calling it again does nothing. It must not
  // run on the worker itself.
  void stop_ip_worker();

  // Set by the constructors: true for Generic, Herelink, USB-C and WIFI, false for Siyi.
  bool run_ip_worker = true;

 private:
  void worker();

  std::mutex worker_mutex;
  std::condition_variable worker_wake;
  bool worker_started = false;
  bool worker_stopping = false;
  std::thread worker_thread;
  std::chrono::milliseconds watch_period{std::chrono::seconds(1)};
};

// T's type name and defaults come from ConnectionDriverBase<T>, every other slot from
// IConnectionDriverGeneric.
template <typename T>
class ConnectionDriverGenericBase : public ConnectionDriverBase<T>, public IConnectionDriverGeneric {};

class ConnectionDriverGeneric : public ConnectionDriverGenericBase<ConnectionDriverGeneric> {
 public:
  static const std::string type_name;
  static const std::string settings_template;
  static const std::string defaults_template;

  ConnectionDriverGeneric();
  ~ConnectionDriverGeneric() override;
};

class ConnectionDriverHerelink : public ConnectionDriverGenericBase<ConnectionDriverHerelink> {
 public:
  static const std::string type_name;
  static const std::string settings_template;
  static const std::string defaults_template;

  ConnectionDriverHerelink();
  ~ConnectionDriverHerelink() override;
  Json::Value pairing_settings() override;
};

class ConnectionDriverUSBC : public ConnectionDriverGenericBase<ConnectionDriverUSBC> {
 public:
  static const std::string type_name;
  static const std::string settings_template;
  static const std::string defaults_template;

  ConnectionDriverUSBC();
  ~ConnectionDriverUSBC() override;
  Json::Value pairing_settings() override;
};

// Also rewrites its "ip" setting every period with the address it found. When nothing matches
// it falls back to the configured match text, so the link comes back with the interface.
class ConnectionDriverWifi : public ConnectionDriverGenericBase<ConnectionDriverWifi> {
 public:
  static const std::string type_name;
  static const std::string settings_template;
  static const std::string defaults_template;

  // The refresh period is a seam for tests; the system's own is 5 s.
  explicit ConnectionDriverWifi(std::chrono::milliseconds refresh_period = std::chrono::seconds(5));
  ~ConnectionDriverWifi() override;
  Json::Value pairing_settings() override;
  bool init(const Json::Value& settings) override;
  // A new "ip" becomes the match text of the refresh.
  bool configure(const Json::Value& changes) override;

  // The address of the local interface that matches the configured "ip" text, or empty.
  std::string wifi_address();

 private:
  void worker();
  void stop_wifi_thread();

  std::mutex wifi_mutex;  // guards the thread state and the match text, and serialises rewrites
  std::condition_variable wifi_wake;
  bool wifi_started = false;
  bool wifi_stopping = false;
  std::thread wifi_thread;
  std::chrono::milliseconds period;
  std::string match_text;
};
