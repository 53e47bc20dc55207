/*
 * Gives the host a thin front on the engine: each Client creates one OstrelMaster, keeps it for
 * its whole life and hands its calls to it. Driver calls go through the DataLinks member, which
 * holds nothing but a pointer back to its Client and reaches the engine through that. Locking and
 * argument checks are left to the engine, so a call here blocks for as long as the engine's own
 * does. The calls that describe driver types, from default_settings on, ask DriverFactory and use
 * no engine. Registered callbacks may run on the engine's threads.
 */
#include "ostrel_client.h"

#include <utility>

#include "driver_factory.h"
#include "ostrel_master.h"

namespace ostrel {

// Every member forwards to the engine; results and exceptions pass to the host unchanged.

Client::Client() : engine(new OstrelMaster()), links(this) {}

// Destroy the client from the host's own thread, not from a callback: the engine's threads must be
// joined before it goes, and a thread cannot join itself. A DataLinks copy the host kept points to
// nothing valid afterwards.
Client::~Client() { delete engine; }

bool Client::init(const std::string& configuration) { return engine->init(configuration); }
// After a stop from inside a callback the threads may still be running, and init is refused there,
// so a restart belongs on the host's own thread.
void Client::stop() { engine->stop(); }
void Client::enter_pairing_mode() { engine->enter_pairing_mode(); }
void Client::stop_pairing() { engine->stop_pairing(); }
void Client::pair_to(const std::string& vehicle, bool drivers_configured) {
  engine->pair_to(vehicle, drivers_configured);
}
void Client::unpair_from(const std::string& vehicle) { engine->unpair_from(vehicle); }
void Client::connect_to(const std::string& vehicle) { engine->connect_to(vehicle); }
void Client::stop_connecting(const std::string& vehicle) { engine->stop_connecting(vehicle); }
void Client::disconnect_from(const std::string& vehicle) { engine->disconnect_from(vehicle); }
bool Client::reconfigure(const std::string& settings, bool ground_only) {
  return engine->reconfigure(settings, ground_only);
}
void Client::use_connection_info(const std::string& info) { engine->use_connection_info(info); }
bool Client::set_encryption_key(const std::string& key) { return engine->set_encryption_key(key); }
bool Client::set_instance_pairing_setting_values(const unsigned& driver_id,
                                                 const std::map<std::string, std::string>& values) {
  return engine->set_instance_pairing_setting_values(driver_id, values);
}
bool Client::set_vehicle_connection_settings(const std::string& vehicle, const std::string& settings) {
  return engine->set_vehicle_connection_settings(vehicle, settings);
}
std::string Client::get_vehicle_connection_settings(const std::string& vehicle) {
  return engine->get_vehicle_connection_settings(vehicle);
}
bool Client::is_autoconnect_enabled_for(const std::string& vehicle) {
  return engine->is_autoconnect_enabled_for(vehicle);
}
// The lists are returned by value and are snapshots: a vehicle can drop out between this call and
// the next one that uses its name.
std::vector<std::string> Client::get_paired_list() { return engine->get_paired_list(); }
std::vector<std::string> Client::get_pairing_list() { return engine->get_pairing_list(); }
std::vector<std::string> Client::get_connected_list() { return engine->get_connected_list(); }
std::vector<unsigned> Client::get_connected_drivers(const std::string& vehicle) {
  return engine->get_connected_drivers(vehicle);
}
std::vector<std::string> Client::get_active_mavlink_endpoints(const std::string& vehicle) {
  return engine->get_active_mavlink_endpoints(vehicle);
}
// The pointer is handed on unchecked, so how null is treated is decided in the engine alone.
std::string Client::get_best_ip_for_download(const std::string& vehicle, int* bandwidth) {
  return engine->get_best_ip_for_download(vehicle, bandwidth);
}
std::string Client::get_best_ip_for_streaming(const std::string& vehicle, std::optional<unsigned>& driver_id,
                                              int& jitter_buffer, std::string& network_interface) {
  return engine->get_best_ip_for_streaming(vehicle, driver_id, jitter_buffer, network_interface);
}
// Taken by value and moved on, so a temporary function object is not copied here. The engine holds
// the list's mutex while it runs these callbacks, so a slow one holds up whatever else needs that
// list.
void Client::register_status_callback(StatusCallback callback) {
  engine->register_status_callback(std::move(callback));
}
void Client::register_telemetry_callback(TelemetryCallback callback) {
  engine->register_telemetry_callback(std::move(callback));
}
// The engine has a single slot for this callback, while status and telemetry callbacks have lists.
void Client::register_paired_list_changed_callback(ListChangedCallback callback) {
  engine->register_paired_list_changed_callback(std::move(callback));
}
void Client::register_connected_callback(ConnectedCallback callback) {
  engine->register_connected_callback(std::move(callback));
}
void Client::register_connected_list_changed_callback(ListChangedCallback callback) {
  engine->register_connected_list_changed_callback(std::move(callback));
}
void Client::register_pairing_list_changed_callback(ListChangedCallback callback) {
  engine->register_pairing_list_changed_callback(std::move(callback));
}
Client::DataLinks& Client::data_links() { return links; }
const Client::DataLinks& Client::data_links() const { return links; }

Client::DataLinks::DataLinks(Client* client) : client(client) {}
// Copies which client is addressed, not its drivers: after x = y both reach the engine of y's
// client, and no driver moves.
Client::DataLinks& Client::DataLinks::operator=(const DataLinks& other) {
  client = other.client;
  return *this;
}

std::optional<unsigned> Client::DataLinks::add(const std::string& settings) {
  return client->engine->add_driver(settings);
}
// The engine has a separate configure thread for removals, so a true result need not mean that the
// driver is already gone.
bool Client::DataLinks::remove(const unsigned& id) { return client->engine->remove_driver(id); }
bool Client::DataLinks::contains(const unsigned& id) const { return client->engine->contains_driver(id); }
bool Client::DataLinks::is_connected(const unsigned& id) const {
  return client->engine->is_driver_connected(id);
}
std::string Client::DataLinks::name(const unsigned& id) const { return client->engine->driver_name(id); }
std::vector<unsigned> Client::DataLinks::of_type(const std::string& type) const {
  return client->engine->drivers_of_type(type);
}
// An unknown id raises an exception instead of giving empty text. Asking contains first does not
// rule it out, as another thread may remove the driver in between.
std::string Client::DataLinks::configuration(const unsigned& id) const {
  return client->engine->driver_configuration(id);
}
std::string Client::DataLinks::get_all_configurations() const {
  return client->engine->get_all_configurations();
}
std::string Client::DataLinks::connection_settings(const unsigned& id) const {
  return client->engine->driver_connection_settings(id);
}
std::string Client::DataLinks::pairing_settings(const unsigned& id) const {
  return client->engine->driver_pairing_settings(id);
}
std::string Client::DataLinks::radio_webpage(const unsigned& id) const {
  return client->engine->driver_radio_webpage(id);
}
// Takes a type's text, not a driver id, so no driver of that type has to be configured.
std::string Client::DataLinks::default_settings(const std::string& type) const {
  return dorvik::DriverFactory::get_default_settings(type);
}
std::string Client::DataLinks::static_settings(const std::string& type) const {
  return dorvik::DriverFactory::get_static_settings(type);
}
std::string Client::DataLinks::get_all_default_settings() const {
  return dorvik::DriverFactory::get_all_default_settings();
}
std::vector<std::string> Client::DataLinks::supported_data_link_types() const {
  return dorvik::DriverFactory::supported_types();
}

}  // namespace ostrel
