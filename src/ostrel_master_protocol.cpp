// OstrelMaster: the vehicle link protocol. The messages vehicles send, from the link layer's
// handler to the host's callbacks; the connect, reconfigure and disconnect requests; what a
// vehicle's document may change on the ground.

#include <algorithm>
#include <exception>
#include <shared_mutex>

#include "driver_keys.h"
#include "link_layer_udp.h"
#include "ostrel_master.h"
#include "ostrel_master_internal.h"
#include "utility/json_util.h"
#include "utility/log.h"
#include "utility/utility.h"

using namespace master_detail;

namespace {

// Length limit for masked JSON and for an unknown message kind in log lines; vehicle names and
// advertised addresses are cut shorter, at 64.
constexpr std::size_t kLogTextCap = 256;
constexpr unsigned kRandomKeyLength = 16;

// Drops the port: "host:5000" gives "host". Without a colon find returns npos and substr returns
// the whole text, so a bare address passes through unchanged.
std::string source_ip(const std::string& source) { return source.substr(0, source.find(':')); }

// Masks the whole value first and cuts the result afterwards, so the cut never decides what gets
// masked.
std::string masked(const Json::Value& value) {
  return cut_for_log(to_masked_string(value, false), kLogTextCap);
}

// Whether a driver entry array (or its absence) is well formed: every entry an object, and its
// ids, when present, non-negative numbers. When it is not, reason says why.
bool valid_driver_entries(const Json::Value& message, std::string& reason) {
  const Json::Value& drivers = json_read::member(message, core_keys::drivers);
  if (drivers.isNull()) return true;
  if (!drivers.isArray()) {
    reason = "\"drivers\" is not an array";
    return false;
  }
  for (const auto& entry : drivers) {
    if (!entry.isObject()) {
      reason = "a driver entry is not an object";
      return false;
    }
    // An absent id is accepted here, because the handlers supply their own fallback; an id that is
    // present but unusable, such as -1, refuses the whole message, not just this entry.
    for (const auto* key : {&driver_keys::local_id, &driver_keys::remote_id}) {
      if (entry.isMember(*key) && !json_read::unsigned_id(entry, *key)) {
        reason = "\"" + *key + "\" of a driver entry is not a non-negative number";
        return false;
      }
    }
  }
  return true;
}

// Members a vehicle may never change in a ground driver's settings.
bool is_protected_member(const std::string& name) {
  return name == driver_keys::ip || name == driver_keys::name || name == driver_keys::password ||
         name == driver_keys::type;
}

// A member's value for a log line: a text as it is, anything else as compact JSON, cut.
std::string shown_value(const Json::Value& value) {
  return cut_for_log(value.isString() ? value.asString() : json::to_string(value, false), 64);
}

// A vehicle's document without the addresses the ground does not take: in each driver entry, a
// "remote_ip" that is not a served address (a strict dotted quad on a subnet of ours) and a
// "mavlink_endpoint" that is not such an address, a colon and a port are dropped, whatever their
// kind, before anything is stored, configured or answered from it. what names the document in
// the debug line about each (shown says whether those lines may be written).
Json::Value without_unusable_addresses(const Json::Value& document, const std::string& source,
                                       const char* what, bool shown = true) {
  if (!json_read::member(document, core_keys::drivers).isArray()) return document;
  Json::Value result = document;
  const InterfaceSnapshot interfaces;
  for (auto& entry : result[core_keys::drivers]) {
    if (!entry.isObject()) continue;
    const Json::Value& remote = json_read::member(entry, core_keys::remote_ip);
    if (!remote.isNull() && !is_served_address(remote)) {
      if (shown)
        LOG_DEBUG("Ignored \"remote_ip\" {} of {} from {}: not an address that an interface of ours serves",
                  shown_value(remote), what, source);
      entry.removeMember(core_keys::remote_ip);
    }
    const Json::Value& endpoint = json_read::member(entry, driver_keys::mavlink_endpoint);
    if (!endpoint.isNull() && !is_served_endpoint(endpoint)) {
      if (shown)
        LOG_DEBUG(
            "Ignored \"mavlink_endpoint\" {} of {} from {}: not an address that an interface of ours serves "
            "with a port",
            shown_value(endpoint), what, source);
      entry.removeMember(driver_keys::mavlink_endpoint);
    }
  }
  return result;
}

// Drops the connect requests to one address (oldest first) that are older than the answer window.
void drop_expired(std::vector<Clock::time_point>& sent, Clock::time_point now,
                  std::chrono::milliseconds window) {
  sent.erase(sent.begin(), std::find_if(sent.begin(), sent.end(),
                                        [&](const Clock::time_point& at) { return now - at <= window; }));
}

// Members of a driver entry that are texts in every message: a record that held another kind
// could not be matched to its ground driver again.
bool is_text_member(const std::string& name) {
  return name == driver_keys::type || name == core_keys::local_ip || name == core_keys::remote_ip ||
         name == driver_keys::mavlink_endpoint;
}

// The settings every driver reads, by a value of their kind.
const std::pair<std::string, Json::Value> kEveryDriversSettings[] = {
    {"download_bandwidth", Json::Value(0)}, {"streaming_priority", Json::Value(0)},
    {"rtsp_jitter_buffer", Json::Value(0)}, {"autopair", Json::Value(false)},
    {"mavlink", Json::Value(false)},
};

// Whether two setting values are of a compatible JSON type (all numbers count as one).
bool same_kind(const Json::Value& a, const Json::Value& b) {
  // The current value 5 and a new 5.0 count as the same kind although their JSON types differ; 5
  // and "5" do not, nor do 1 and true. Booleans are excluded explicitly so that they match by type
  // and not as numbers.
  if (a.isNumeric() && !a.isBool() && b.isNumeric() && !b.isBool()) return true;
  return a.type() == b.type();
}

}  // namespace

// --- driver filters ---------------------------------------------------------------------------

// The one filter the source check uses; the others are with the queries.
std::vector<unsigned> connected_ids_with_local_ip(const dorvik::DriverManager& manager,
                                                  const std::string& ip) {
  // An empty ip would match connected drivers that have no local address, so it has to be turned
  // away beforehand, as is_valid_source does.
  std::vector<unsigned> result;
  for (unsigned id : manager.ids()) {
    const ConnectionDriver& driver = manager.at(id);
    if (driver.status() == CONNECTED && driver.get_local_ip() == ip) result.push_back(id);
  }
  return result;
}

// --- the vehicle link protocol ------------------------------------------------------------------

bool OstrelMaster::send_to(const std::string& text, const std::string& ip) {
  if (text.empty() || ip.empty()) return false;
  if (!is_served_address(ip)) {
    const std::string shown = cut_for_log(ip, 64);
    if (unserved_log.admit_line(shown, spdlog::level::debug, "datagrams not sent"))
      LOG_DEBUG("Nothing sent to {}: no interface of ours serves it", shown);
    return false;
  }
  auto link = std::atomic_load(&link_layer);
  if (!link) return false;
  Json::Value destination(Json::objectValue);
  destination[core_keys::remote_ip] = ip;
  destination[core_keys::port] = LinkLayerUDP::kVehiclePort;
  return link->send(text, destination);
}

void OstrelMaster::message_received(const std::string& message, const std::string& source) {
  if (!accepting_messages.load() || master_stopped.load()) return;
  CallbackScope scope;
  try {
    // Every refusal below is logged through admit_refusal_line: a peer that keeps sending bad
    // datagrams is written a few times a second, with a count of the rest.
    Json::Value parsed;
    if (!decode_received_message(message, parsed)) {
      // From an address that is no neighbour of ours (which a sender can make up at will, one
      // per datagram) it is a debug line, as any message from there is.
      const auto level = is_valid_source(source) ? spdlog::level::warn : spdlog::level::debug;
      if (admit_refusal_line(source, level))
        OSTREL_LOG_AT(level, "Couldn't parse message: {} from {}", mask_secrets_in_text(message, kLogTextCap),
                      source);
      return;
    }
    if (!is_valid_source(source)) {
      if (admit_refusal_line(source, spdlog::level::debug))
        LOG_DEBUG("Invalid source \"{}\" with message: {}", source, masked(parsed));
      return;
    }
    // The documents of the protocol nest a few levels; what a vehicle sends may end up in the
    // pairing file, which must always load again.
    if (json_nesting_depth(parsed, kMaxMessageNesting + 1) > kMaxMessageNesting) {
      if (admit_refusal_line(source, spdlog::level::warn))
        LOG_WARN("Refused message from {}: it nests deeper than {} levels", source, kMaxMessageNesting);
      return;
    }
    std::string kind;
    if (parsed.isMember(core_keys::request)) {
      kind = json_read::text_or_empty(parsed, core_keys::request);
    } else {
      kind = json_read::text_or_empty(parsed, core_keys::response);
    }
    std::string name;
    if (kind == core_keys::broadcast || kind == core_keys::connect || kind == core_keys::status) {
      name = json_read::text_or_empty(parsed, core_keys::machine_name);
      std::string reason;
      if (name.empty())
        reason = "no vehicle name";
      else if (!is_sound_name(name, kMaxVehicleNameBytes))
        // Before anything is listed, stored, logged or handed to the host.
        reason = "the vehicle name \"" + cut_for_log(name, 64) + "\" is not 1 to " +
                 std::to_string(kMaxVehicleNameBytes) + " bytes of text without control characters";
      else if (valid_driver_entries(parsed, reason) && kind == core_keys::status &&
               parsed.isMember(driver_keys::remote_id) && !json_read::unsigned_id(parsed, driver_keys::remote_id))
        reason = "\"remote_id\" is not a non-negative number";
      if (!reason.empty()) {
        if (admit_refusal_line(source, spdlog::level::warn))
          LOG_WARN("Refused {} message from {}: {}", kind, source, reason);
        return;
      }
    }
    if (kind == core_keys::broadcast) {
      // The lines about one advertisement are written together or not at all.
      const bool shown =
          advertisement_log.admit_line(source_ip(source), spdlog::level::info, "broadcast requests");
      if (shown) LOG_INFO("Received broadcast request from {}", source);
      process_broadcast_request(parsed, source, shown);
    } else if (kind == core_keys::connect) {
      process_connect_response(parsed, source);
    } else if (kind == core_keys::status) {
      const bool shown = status_log.admit_line(source_ip(source), spdlog::level::debug, "status requests");
      if (shown) LOG_DEBUG("Received status request from {}", source);
      process_status_request(parsed, source, shown);
    } else if (admit_refusal_line(source, spdlog::level::warn)) {
      LOG_WARN("Received unknown message: {} from {}", cut_for_log(kind, kLogTextCap), source);
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Error handling a message from {}: {}", source, e.what());
  }
}

bool OstrelMaster::admit_refusal_line(const std::string& source, int level) {
  // The key is the address without its port, so datagrams sent from changing ports of one address
  // share one allowance.
  return refusal_log.admit_line(source_ip(source), static_cast<spdlog::level::level_enum>(level),
                                "refused datagrams");
}

bool OstrelMaster::withdraw_answered_request(const std::string& vehicle, const std::string& ip) {
  const auto found = outstanding_requests.find(vehicle);
  if (found == outstanding_requests.end()) return false;
  const auto sent = found->second.find(ip);
  if (sent == found->second.end()) return false;
  auto& times = sent->second;
  drop_expired(times, Clock::now(), connect_answer_window);
  // The oldest one still open is the one answered.
  const bool answered = !times.empty();
  if (answered) times.erase(times.begin());
  if (times.empty()) {
    found->second.erase(sent);
    if (found->second.empty()) outstanding_requests.erase(found);
  }
  return answered;
}

bool OstrelMaster::is_valid_source(const std::string& source) {
  const std::string ip = source_ip(source);
  {
    std::lock_guard<std::mutex> lock(pairing_mutex);
    if (known_remotes.count(ip) != 0) return true;
  }
  // One read of the interfaces for the address and every driver's own lookup.
  const InterfaceSnapshot interfaces;
  const std::string local = get_local_ip_for_peer(ip);
  // An address no interface of ours serves is no neighbour.
  if (local.empty()) return false;
  SharedLock lock(driver_lock);
  return !connected_ids_with_local_ip(driver_manager, local).empty();
}

bool OstrelMaster::has_new_driver_path(const std::string& vehicle, const Json::Value& drivers) {
  // Without offered links there is nothing new: the live paths (an interface lookup per address
  // and per driver) are not worked out for that.
  if (!drivers.isArray() || drivers.empty()) return false;
  const InterfaceSnapshot interfaces;
  const auto live = live_paths(vehicle);
  // The question is whether there is a path in addition to a live one. With no live path the
  // answer is no, and the callers go on with their other checks.
  if (live.empty()) return false;
  for (const auto& entry : drivers) {
    if (!entry.isObject()) continue;
    // The lookup runs before driver_lock is taken, so a driver found here may be gone a moment
    // later; contains is therefore asked again under the lock before at. With live paths {1} and
    // an entry matching drivers 1 and 2, a connected driver 2 makes the result true.
    for (unsigned id : find_driver_by_address(entry)) {
      SharedLock lock(driver_lock);
      if (!driver_manager.contains(id)) continue;
      if (driver_manager.at(id).is_connected() && !contains(live, id)) return true;
    }
  }
  return false;
}

std::string OstrelMaster::find_mavlink_endpoint(const std::string& vehicle, unsigned link_id) {
  // Takes connected_mutex itself, so the caller must not hold it. The endpoint is returned as a
  // copy and stays usable when the next connect response replaces last_response.
  std::lock_guard<std::mutex> lock(connected_mutex);
  const auto found = connected_vehicles.find(vehicle);
  if (found == connected_vehicles.end()) return "";
  for (const auto& entry : json_read::member(found->second.last_response, core_keys::drivers)) {
    const auto id = json_read::unsigned_id(entry, driver_keys::remote_id);
    const auto endpoint = json_read::text(entry, driver_keys::mavlink_endpoint);
    // link_id is the vehicle's own number for the link, which the connect response carries as
    // "remote_id". The first entry with that id and an endpoint wins; an empty result means none
    // was given.
    if (id && endpoint && *id == link_id) return *endpoint;
  }
  return "";
}

Json::Value OstrelMaster::without_wrong_kinds(const Json::Value& document) {
  Json::Value result = document;
  if (!json_read::member(result, core_keys::drivers).isArray()) return result;
  std::string dropped;
  {
    SharedLock lock(driver_lock);
    for (auto& entry : result[core_keys::drivers]) {
      if (!entry.isObject()) continue;
      // The kind of each setting the ground driver knows: its own settings, else its type's
      // defaults, else the settings every driver reads.
      Json::Value current;
      if (const auto id = json_read::unsigned_id(entry, driver_keys::local_id);
          id && driver_manager.contains(*id)) {
        const ConnectionDriver& driver = driver_manager.at(*id);
        current = driver.get_defaults();
        if (!current.isObject()) current = Json::Value(Json::objectValue);
        for (const auto& [key, sample] : kEveryDriversSettings)
          if (!current.isMember(key)) current[key] = sample;
        Ostrel::merge_json(driver.read_configuration(), current);
      }
      auto clean = [&](Json::Value& object) {
        for (const auto& key : object.getMemberNames()) {
          if (key == driver_keys::local_id || key == driver_keys::remote_id) continue;
          const bool wrong_kind = (is_text_member(key) && !object[key].isString()) ||
                                  (current.isObject() && current.isMember(key) && !current[key].isNull() &&
                                   !same_kind(current[key], object[key]));
          if (!wrong_kind) continue;
          dropped += (dropped.empty() ? "\"" : ", \"") + cut_for_log(key, 64) + "\"";
          object.removeMember(key);
        }
      };
      clean(entry);
      if (entry.isMember(core_keys::local) && entry[core_keys::local].isObject())
        clean(entry[core_keys::local]);
    }
  }
  if (!dropped.empty()) LOG_WARN("Dropped {} of a vehicle's settings: wrong type", cut_for_log(dropped, 256));
  return result;
}

Json::Value OstrelMaster::sanitize_vehicle_document(const Json::Value& document) {
  Json::Value result = without_wrong_kinds(document);
  if (!json_read::member(result, core_keys::drivers).isArray()) return result;
  auto clean = [](Json::Value& object) {
    for (const auto& key : object.getMemberNames())
      if (is_protected_member(key)) object.removeMember(key);
  };
  for (auto& entry : result[core_keys::drivers]) {
    if (!entry.isObject()) continue;
    clean(entry);
    if (entry.isMember(core_keys::local) && entry[core_keys::local].isObject())
      clean(entry[core_keys::local]);
  }
  return result;
}

bool OstrelMaster::configure_from_vehicle(const Json::Value& document) {
  // 30 s is the starting value handed to configure_drivers. What the variable holds afterwards is
  // stored for supervision even when the configuration reports failure.
  std::chrono::seconds reconnect{30};
  const bool ok = configure_drivers(sanitize_vehicle_document(document), reconnect, "");
  drivers_reconnect_timeout_s = reconnect.count();
  return ok;
}

void OstrelMaster::process_broadcast_request(const Json::Value& message, const std::string& source,
                                             bool shown) {
  if (shown) LOG_DEBUG("Processing broadcast request from {} {}", source, masked(message));
  const std::string ip = source_ip(source);
  Json::Value advertisement = message;
  bool matched = false;
  bool autopair_wish = false;
  {
    // One read of the interfaces for the address checks and the matching; it ends before the host
    // hears of anything.
    const InterfaceSnapshot interfaces;
    if (json_read::member(advertisement, core_keys::drivers).isArray()) {
      // A vehicle address that is not one an interface of ours serves is no link of ours: connect
      // requests, which carry the drivers' pairing settings, never go there, and it never becomes a
      // known remote.
      Json::Value reachable(Json::arrayValue);
      for (const auto& entry : advertisement[core_keys::drivers]) {
        const Json::Value& remote = json_read::member(entry, core_keys::remote_ip);
        if (!remote.isNull() && !is_served_address(remote)) {
          if (shown)
            LOG_DEBUG(
                "Ignored \"remote_ip\" {} of an advertisement from {}: not an address that an interface of "
                "ours serves",
                shown_value(remote), source);
          continue;
        }
        reachable.append(entry);
      }
      advertisement[core_keys::drivers] = std::move(reachable);
      // An advertisement becomes part of the vehicle's first record.
      advertisement = without_unusable_addresses(advertisement, source, "an advertisement", shown);
    }
    const std::string ground_address = get_local_ip_for_peer(ip);
    const bool valid = is_valid_source(source);
    Json::Value& drivers = advertisement[core_keys::drivers];
    if (drivers.isArray()) {
      for (auto& entry : drivers) {
        std::vector<unsigned> candidates;
        if (valid) {
          SharedLock lock(driver_lock);
          candidates = ids_of_type(driver_manager, json_read::text_or_empty(entry, driver_keys::type));
        } else {
          candidates = find_driver_by_address(entry);
        }
        if (candidates.empty()) continue;
        matched = true;
        SharedLock lock(driver_lock);
        for (unsigned id : candidates) {
          if (!driver_manager.contains(id)) continue;
          const ConnectionDriver& driver = driver_manager.at(id);
          const std::string local = driver.get_local_ip();
          if (local.empty()) continue;
          entry[core_keys::local_ip] = local;
          entry[driver_keys::local_id] = id;
          if (local == ground_address) autopair_wish = driver.autopair();
          break;
        }
      }
    }
  }
  if (!matched) return;

  const std::string name = json_read::text_or_empty(advertisement, core_keys::machine_name);
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(pairing_list_mutex);
    auto found = pairing_list.find(name);
    // An entry counts for the address its last advertisement came from: one host cannot hold the
    // list by itself, and other vehicles still find room.
    const bool joins_source = found == pairing_list.end() || found->second.source != ip;
    if (joins_source && !make_pairing_room_for(ip)) {
      if (admit_refusal_line(source, spdlog::level::warn))
        LOG_WARN(
            "Refused advertisement of \"{}\" from {}: {} entries of the pairing list come from that "
            "address already",
            cut_for_log(name, 64), source, kPairingListPerSource);
      return;
    }
    if (found == pairing_list.end() && pairing_list.size() >= kPairingListCap) {
      // The list is capped: the oldest entry that timed out makes room.
      auto oldest = pairing_list.end();
      for (auto it = pairing_list.begin(); it != pairing_list.end(); ++it)
        if (it->second.timed_out && (oldest == pairing_list.end() || it->second.heard < oldest->second.heard))
          oldest = it;
      if (oldest == pairing_list.end()) {
        if (admit_refusal_line(source, spdlog::level::warn))
          LOG_WARN("Pairing list full: advertisement of {} not recorded", cut_for_log(name, 64));
        return;
      }
      pairing_list.erase(oldest);
    }
    changed = found == pairing_list.end() || found->second.timed_out;
    pairing_list[name] = PairingListEntry{advertisement, false, Clock::now(), ip};
    if (joins_source) pairing_list_sources[ip].push_back(name);
  }
  if (changed) notify_pairing_list_changed();

  bool connected = false;
  {
    std::lock_guard<std::mutex> lock(connected_mutex);
    connected = connected_vehicles.count(name) != 0;
  }
  if (connected) {
    if (has_new_driver_path(name, advertisement[core_keys::drivers])) pair_to(name, true);
    return;
  }
  const bool paired = is_paired(name);
  if (paired && !is_autoconnect_enabled_for(name)) return;
  if (!autopair_wish) return;
  {
    std::lock_guard<std::mutex> lock(pairing_mutex);
    if (unpaired_vehicles.count(name) != 0) return;
  }
  pair_to(name, true);
}

bool OstrelMaster::make_pairing_room_for(const std::string& ip) {
  // The index is checked against the list where it is used, so whatever empties or changes the
  // list needs no update here; it is built anew when addresses that left pile up.
  if (pairing_list_sources.size() > 2 * kPairingListCap) {
    pairing_list_sources.clear();
    for (const auto& [name, entry] : pairing_list)
      if (!entry.source.empty()) pairing_list_sources[entry.source].push_back(name);
  }
  auto& names = pairing_list_sources[ip];
  names.erase(std::remove_if(names.begin(), names.end(),
                             [&](const std::string& name) {
                               const auto found = pairing_list.find(name);
                               return found == pairing_list.end() || found->second.source != ip;
                             }),
              names.end());
  if (names.size() < kPairingListPerSource) return true;
  // Its share is full, timed-out entries included (else a host whose entries time out and come
  // back would hold more): its own oldest timed-out entry makes room.
  auto oldest = names.end();
  for (auto it = names.begin(); it != names.end(); ++it) {
    const PairingListEntry& entry = pairing_list.at(*it);
    if (entry.timed_out && (oldest == names.end() || entry.heard < pairing_list.at(*oldest).heard))
      oldest = it;
  }
  if (oldest == names.end()) return false;
  pairing_list.erase(*oldest);
  names.erase(oldest);
  return true;
}

void OstrelMaster::process_connect_response(const Json::Value& message, const std::string& source) {
  const std::string name = json_read::text_or_empty(message, core_keys::machine_name);
  // What is taken in: the response without the addresses no interface of ours serves.
  Json::Value response;
  {
    // The record changes of one response are written in one save, and the host hears of them
    // after it, once answer_mutex is released (the batch ends after the lock).
    const SaveBatch batch(*this);
    std::lock_guard<std::mutex> answer(answer_mutex);
    // Only the answer to a connect request counts: for that vehicle, from an address the request
    // went to, while it is outstanding; the answer withdraws it, so a second answer needs a
    // second request. What nobody asked for changes nothing.
    if (!withdraw_answered_request(name, source_ip(source))) {
      if (admit_refusal_line(source, spdlog::level::warn))
        LOG_WARN("Refused connect response from {} for \"{}\": no connect request for it is outstanding",
                 source, cut_for_log(name, 64));
      return;
    }
    LOG_INFO("Received connect response from {}", source);
    LOG_DEBUG("process_connect_response from {} {}", source, masked(message));
    if (connect_answer_hook) connect_answer_hook();
    // Only what the ground takes from the response is stored, configured and answered: so the
    // record finds its driver again after a restart.
    response = without_wrong_kinds(without_unusable_addresses(message, source, "a connect response"));
    const bool paired = is_paired(name);
    Json::Value first_record;
    if (!paired) {
      Json::Value advertisement;
      {
        std::lock_guard<std::mutex> lock(pairing_list_mutex);
        const auto found = pairing_list.find(name);
        if (found != pairing_list.end()) advertisement = found->second.advertisement;
      }
      first_record = response;
      if (advertisement.isObject())
        build_pairing_record(first_record, without_wrong_kinds(advertisement), false);
    }
    const std::size_t record_size = record_text_size_with(name, response, first_record);
    if (record_size > kMaxRecordTextBytes) {
      if (admit_refusal_line(source, spdlog::level::warn))
        LOG_WARN("Refused connect response from {} for \"{}\": its record would take {} bytes, more than {}",
                 source, cut_for_log(name, 64), record_size, kMaxRecordTextBytes);
      return;
    }
    // Refused (the records are full): nothing has changed.
    if (!paired && !store_pairing_record(first_record)) return;
    {
      std::lock_guard<std::mutex> lock(connected_mutex);
      set_last_connected(name);
      ConnectedVehicle& vehicle = connected_vehicles[name];
      // An earlier run's addresses were never heard in this one.
      if (vehicle.carried_over) vehicle = ConnectedVehicle{};
      vehicle.remotes[source_ip(source)] = Clock::now();
      vehicle.last_response = response;
    }
    for (const auto& entry : json_read::member(response, core_keys::drivers)) {
      const std::string remote = json_read::text_or_empty(entry, core_keys::remote_ip);
      if (remote.empty()) continue;
      set_record_driver_address(name, json_read::unsigned_id(entry, driver_keys::local_id).value_or(0),
                                json_read::text_or_empty(entry, core_keys::local_ip), remote);
    }
    update_pairing_record(name, response, true);
    set_paired_autoconnect(name, true);
  }
  {
    // After answer_mutex: a host call made under pairing_mutex (from a status 3 callback) may
    // take answer_mutex, so the answer never waits for pairing_mutex.
    std::lock_guard<std::mutex> lock(pairing_mutex);
    if (auto_pair_target == name) {
      auto_pair_target.clear();
      pair_target_unsent = false;
      pairing_configured = false;
    }
  }
  // A disconnect_from that waited for the answer above has had the last word.
  if (!is_connected(name)) return;
  // After the save: configuring radios can take seconds, and the pairing is kept meanwhile.
  configure_from_vehicle(response);
  notify_connected_list_changed();
  if (json_read::boolean(response, core_keys::randomize_encryption_key).value_or(false) &&
      handle_randomize_encryption_key(name)) {
    // The reconfiguration that carries the new key reports the vehicle when it ends.
    wake_state_machine();
    return;
  }
  report_status(6, name);
  notify_connected(name);
}

bool OstrelMaster::handle_randomize_encryption_key(const std::string& vehicle) {
  Json::Value settings;
  {
    std::shared_lock<std::shared_mutex> lock(configuration_lock);
    settings = configuration;
  }
  Json::Value record;
  try {
    record = get_paired_record(vehicle);
  } catch (const std::out_of_range&) {
    return false;
  }
  for (const auto& entry : json_read::member(record, core_keys::drivers)) {
    const auto key = json_read::text(entry, driver_keys::encryption_key);
    const auto local_id = json_read::unsigned_id(entry, driver_keys::local_id);
    if (!key || !local_id) continue;
    for (const auto& object : json_read::member(settings, core_keys::drivers)) {
      const auto type = json_read::text(object, driver_keys::type);
      const auto pairing_key =
          json_read::text(json_read::member(object, core_keys::pairing), driver_keys::encryption_key);
      if (!type || !pairing_key || *type != json_read::text_or_empty(entry, driver_keys::type) ||
          *pairing_key != *key)
        continue;
      const std::string new_key = random_alphanumeric_string(kRandomKeyLength);
      if (new_key.size() != kRandomKeyLength) {
        LOG_ERROR("Randomizing encryption key for {} failed: no random source", cut_for_log(vehicle, 64));
        return false;
      }
      Json::Value change(Json::objectValue);
      change[driver_keys::local_id] = *local_id;
      change[driver_keys::encryption_key] = new_key;
      Json::Value pending(Json::objectValue);
      pending[core_keys::drivers].append(change);
      {
        std::lock_guard<std::mutex> lock(pairing_mutex);
        if (reconfiguring) {
          queued_reconfiguration = pending;
          queued_ground_only = false;
        } else {
          pending_reconfiguration = pending;
          ground_only_reconfiguration = false;
        }
      }
      LOG_INFO("Randomizing encryption key for {}", cut_for_log(vehicle, 64));
      return true;
    }
  }
  return false;
}

void OstrelMaster::process_status_request(const Json::Value& message, const std::string& source, bool shown) {
  const std::string name = json_read::text_or_empty(message, core_keys::machine_name);
  const std::string ip = source_ip(source);
  bool new_remote = false;
  bool requester_connected = false;
  {
    std::lock_guard<std::mutex> lock(connected_mutex);
    auto found = connected_vehicles.find(name);
    // One carried over from an earlier run is not kept by asking: only its connect response is.
    if (found != connected_vehicles.end() && !found->second.carried_over) {
      requester_connected = true;
      new_remote = found->second.remotes.count(ip) == 0;
      found->second.remotes[ip] = Clock::now();
    }
  }
  if (new_remote) notify_connected_list_changed();

  bool new_path = false;
  {
    // One read of the interfaces serves the answers and the path check of this request (both ask
    // per driver); it ends before anything that may call the host.
    const InterfaceSnapshot interfaces;
    // Every paired connected vehicle whose record has a link with this id is answered.
    if (const auto id = json_read::unsigned_id(message, driver_keys::remote_id)) {
      // Only the records that have such a link are looked at and copied, found by the engine's
      // index: one status request must not walk every record (the cost would grow with the
      // square of the fleet).
      std::vector<std::string> answering;
      {
        std::lock_guard<std::mutex> lock(records_mutex);
        answering = vehicles_with_remote_id(*id);
      }
      for (const auto& vehicle : answering) {
        if (!is_served(vehicle)) continue;
        const std::string endpoint = find_mavlink_endpoint(vehicle, *id);
        for (const auto& entry : paired_links_with_remote_id(vehicle, *id)) {
          Json::Value response(Json::objectValue);
          response[core_keys::response] = core_keys::status;
          response[core_keys::machine_name] = machine_name;
          response[core_keys::seq] = json_read::member(message, core_keys::seq);
          response[core_keys::timestamp] = json_read::member(message, core_keys::timestamp);
          response[driver_keys::local_id] = *id;
          const auto ground_id = json_read::unsigned_id(entry, driver_keys::local_id);
          response[driver_keys::remote_id] = ground_id.value_or(0);
          if (!endpoint.empty()) response[driver_keys::mavlink_endpoint] = endpoint;
          if (ground_id) {
            SharedLock lock(driver_lock);
            if (driver_manager.contains(*ground_id))
              response[core_keys::remote_ip] = driver_manager.at(*ground_id).get_local_ip();
          }
          if (shown)
            LOG_DEBUG("Sending status response to {}: {}", cut_for_log(vehicle, 64), masked(response));
          const std::string text = encrypt_message(compact(response));
          const std::string address = json_read::text_or_empty(entry, core_keys::remote_ip);
          // A link without an address we serve (an older record may name one) is not answered.
          if (!send_to(text, address) && is_served_address(address) &&
              status_log.admit_line(address, spdlog::level::err, "failed status responses"))
            LOG_ERROR("Send message failed");
        }
      }
    }

    new_path = is_paired(name) && has_new_driver_path(name, json_read::member(message, core_keys::drivers));
  }
  if (new_path) {
    if (shown) LOG_DEBUG("New available connections for {}", cut_for_log(name, 64));
    pair_to(name, true);
    return;
  }
  if (!requester_connected) return;

  // A connected vehicle that no longer carries a ground driver's type is dropped, but only when
  // it has no live path left: one that carries some of our types stays while its links answer.
  try {
    // Only the type and address of each configured driver are taken, not a copy of the whole
    // configuration per request.
    std::vector<std::pair<std::string, std::string>> configured;
    {
      std::shared_lock<std::shared_mutex> lock(configuration_lock);
      for (const auto& object : json_read::member(configuration, core_keys::drivers))
        configured.emplace_back(json_read::text_or_empty(object, driver_keys::type),
                                json_read::text_or_empty(object, core_keys::remote_ip));
    }
    for (const auto& [type, remote_ip] : configured) {
      {
        SharedLock lock(driver_lock);
        if (ids_of_type(driver_manager, type).empty()) continue;
      }
      bool carries_type = false;
      bool still_connected = false;
      {
        std::lock_guard<std::mutex> lock(connected_mutex);
        const auto found = connected_vehicles.find(name);
        if (found != connected_vehicles.end()) {
          still_connected = true;
          for (const auto& entry : json_read::member(found->second.last_response, core_keys::drivers))
            if (json_read::text_or_empty(entry, driver_keys::type) == type) carries_type = true;
        }
      }
      if (!still_connected) return;
      if (carries_type) continue;
      const std::string local = get_local_ip(remote_ip);
      {
        SharedLock lock(driver_lock);
        if (!ids_with_local_ip(driver_manager, local).empty()) continue;
      }
      if (!live_paths(name).empty()) continue;
      bool erased = false;
      {
        std::lock_guard<std::mutex> lock(connected_mutex);
        erased = connected_vehicles.erase(name) != 0;
      }
      if (erased) report_vehicle_lost(name);
      return;
    }
  } catch (const std::exception& e) {
    LOG_WARN("Caught exception: {}", e.what());
  }
}

bool OstrelMaster::send_connection_request(const std::string& vehicle) {
  Json::Value source;
  {
    std::lock_guard<std::mutex> lock(pairing_list_mutex);
    const auto found = pairing_list.find(vehicle);
    if (found != pairing_list.end()) source = found->second.advertisement;
  }
  const bool advertising = source.isObject() && !source.empty();
  if (advertising) {
    if (!is_paired(vehicle)) {
      std::lock_guard<std::mutex> lock(pairing_mutex);
      // Unpaired while this pass ran: the target must not come back by itself.
      if (auto_pair_target != vehicle && unpaired_vehicles.count(vehicle) != 0) return false;
      auto_pair_target = vehicle;
      pair_target_unsent = false;
    }
    if (source[core_keys::drivers].isArray())
      for (auto& entry : source[core_keys::drivers]) entry[driver_keys::local_id] = resolve_local_id(entry);
    configure_from_vehicle(source);
  } else {
    if (!is_paired(vehicle)) {
      LOG_ERROR("Send connect request failed - unknown vehicle: {}", cut_for_log(vehicle, 64));
      std::lock_guard<std::mutex> lock(pairing_mutex);
      if (auto_pair_target == vehicle) pair_target_unsent = true;
      return false;
    }
    set_paired_autoconnect(vehicle, true);
    source = get_paired_record(vehicle);
  }
  // One read of the interfaces for the live paths, the addresses and the sends below.
  const InterfaceSnapshot interfaces;
  const auto live = live_paths(vehicle);

  Json::Value request(Json::objectValue);
  request[core_keys::request] = core_keys::connect;
  request[core_keys::machine_name] = machine_name;
  request[core_keys::drivers] = Json::Value(Json::arrayValue);
  bool offers_new = false;
  for (const auto& entry : json_read::member(source, core_keys::drivers)) {
    if (!entry.isObject()) continue;
    const std::string vehicle_ip = json_read::text_or_empty(entry, core_keys::remote_ip);
    // An address no interface of ours serves (an older record may name one) is sent nothing, so
    // it is no contact of ours either.
    if (is_served_address(vehicle_ip)) {
      std::lock_guard<std::mutex> lock(pairing_mutex);
      known_remotes.insert(vehicle_ip);
    }
    const auto id = json_read::unsigned_id(entry, driver_keys::local_id);
    if (!id) continue;
    Json::Value connect_entry;
    bool mavlink = false;
    {
      SharedLock lock(driver_lock);
      if (!driver_manager.contains(*id)) continue;
      ConnectionDriver& driver = driver_manager.at(*id);
      if (!driver.is_connected()) continue;
      connect_entry = driver.get_broadcast_info();
      if (!connect_entry.isObject()) {
        connect_entry = Json::Value(Json::objectValue);
        connect_entry[driver_keys::type] = driver.get_type();
      }
      connect_entry[driver_keys::remote_id] = *id;
      connect_entry[core_keys::local_ip] = vehicle_ip;
      const std::string ground_ip = json_read::text_or_empty(entry, core_keys::local_ip);
      connect_entry[core_keys::remote_ip] = ground_ip.empty() ? get_local_ip_for_peer(vehicle_ip) : ground_ip;
      const std::string webpage = driver.get_radio_webpage();
      if (!webpage.empty()) connect_entry["gcs_driver_webpage"] = webpage;
      mavlink = driver.is_mavlink_enabled();
    }
    if (mavlink) {
      if (const auto port = allocate_mavlink_endpoint(vehicle, *id))
        connect_entry[driver_keys::mavlink_endpoint] = ":" + std::to_string(*port);
    }
    if (entry.isMember(driver_keys::remote_id))
      connect_entry[driver_keys::local_id] = entry[driver_keys::remote_id];
    request[core_keys::drivers].append(connect_entry);
    if (!contains(live, *id)) offers_new = true;
  }
  if (!offers_new) {
    LOG_ERROR("Send connection request failed - no drivers found for remote: {}", cut_for_log(vehicle, 64));
    LOG_INFO("Trying to associate drivers.");
    associate_all_drivers();
    return false;
  }
  std::vector<std::string> addresses;
  for (const auto& entry : json_read::member(source, core_keys::drivers)) {
    const std::string ip = json_read::text_or_empty(entry, core_keys::remote_ip);
    if (is_served_address(ip)) addresses.push_back(ip);
  }
  if (addresses.empty()) {
    LOG_INFO("Connect request to {} not sent: no address of it lies on a subnet of ours",
             cut_for_log(vehicle, 64));
    return false;
  }
  LOG_INFO("Sending connection request to: {}", cut_for_log(vehicle, 64));
  LOG_DEBUG("{}", masked(request));
  const std::string text = encrypt_message(compact(request));
  if (text.empty() || !std::atomic_load(&link_layer)) return true;
  {
    // Noted before it goes out: the answer may arrive before the send returns.
    std::lock_guard<std::mutex> lock(answer_mutex);
    const auto now = Clock::now();
    for (auto it = outstanding_requests.begin(); it != outstanding_requests.end();) {
      for (auto sent = it->second.begin(); sent != it->second.end();) {
        drop_expired(sent->second, now, connect_answer_window);
        sent = sent->second.empty() ? it->second.erase(sent) : std::next(sent);
      }
      it = it->second.empty() ? outstanding_requests.erase(it) : std::next(it);
    }
    // One per datagram, and each answer takes one: the vehicle answers every request it gets, and
    // one pass may send it two (the pairing target can stand twice among the targets).
    for (const auto& ip : addresses) outstanding_requests[vehicle][ip].push_back(now);
  }
  for (const auto& ip : addresses) send_to(text, ip);
  return true;
}

std::vector<std::string> OstrelMaster::send_reconfigure_requests(const Json::Value& settings) {
  const auto vehicles = served_vehicles();
  if (ground_only_reconfiguration) return vehicles;
  for (const auto& vehicle : vehicles) {
    if (!is_served(vehicle)) continue;
    Json::Value record;
    try {
      record = get_paired_record(vehicle);
    } catch (const std::out_of_range&) {
      continue;
    }
    Json::Value entries(Json::arrayValue);
    for (const auto& setting : json_read::member(settings, core_keys::drivers)) {
      const auto id = json_read::unsigned_id(setting, driver_keys::local_id);
      if (!id) continue;
      bool found = false;
      for (const auto& link : json_read::member(record, core_keys::drivers)) {
        if (json_read::unsigned_id(link, driver_keys::local_id) != id) continue;
        Json::Value entry = setting;
        entry[driver_keys::remote_id] = *id;
        entry[driver_keys::local_id] = json_read::unsigned_id(link, driver_keys::remote_id).value_or(0);
        entries.append(entry);
        found = true;
        break;
      }
      if (!found)
        LOG_ERROR("Could not find remote driver ID for remote \"{}\" and local driver ID: {}",
                  cut_for_log(vehicle, 64), *id);
    }
    Json::Value request = settings.isObject() ? settings : Json::Value(Json::objectValue);
    request[core_keys::request] = core_keys::reconfigure;
    request[core_keys::machine_name] = machine_name;
    request[core_keys::drivers] = entries;
    LOG_INFO("Sending reconfigure request to {}: {}", cut_for_log(vehicle, 64), masked(settings));
    const std::string text = encrypt_message(compact(request));
    if (!std::atomic_load(&link_layer)) continue;
    for (int round = 0; round < reconfigure_rounds; ++round) {
      for (const auto& link : json_read::member(record, core_keys::drivers))
        send_to(text, json_read::text_or_empty(link, core_keys::remote_ip));
      std::unique_lock<std::mutex> lock(pause_mutex);
      pause_condition.wait_for(lock, reconfigure_round_pause, [this]() { return master_stopped.load(); });
    }
  }
  return vehicles;
}

void OstrelMaster::send_disconnect_request(const std::string& vehicle) {
  Json::Value request(Json::objectValue);
  request[core_keys::request] = core_keys::disconnect;
  request[core_keys::machine_name] = machine_name;
  const std::string text = encrypt_message(compact(request));
  Json::Value record;
  try {
    // The addresses come from the pairing record, so this must run before the record is removed;
    // without one nothing is sent.
    record = get_paired_record(vehicle);
  } catch (const std::out_of_range&) {
    return;
  }
  for (const auto& entry : json_read::member(record, core_keys::drivers))
    send_to(text, json_read::text_or_empty(entry, core_keys::remote_ip));
}

void OstrelMaster::report_vehicle_lost(const std::string& vehicle) {
  LOG_INFO("Status timeout for {}", cut_for_log(vehicle, 64));
  report_status(7, vehicle);
  notify_connected_list_changed();
  set_paired_autoconnect(vehicle, true);
  wake_state_machine();
}

// --- calling the host callbacks -----------------------------------------------------------------
// Every call of the master's three host callbacks goes through these, with callback_mutex held.

void OstrelMaster::notify_connected_list_changed() {
  std::lock_guard<std::mutex> lock(callback_mutex);
  if (!connected_list_changed_callback) return;
  const CallbackLockScope scope(*this, kMasterCallbacks, "a connected-list-changed callback");
  try {
    connected_list_changed_callback();
  } catch (const std::exception& e) {
    LOG_ERROR("Host callback failed: {}", e.what());
  }
}

void OstrelMaster::notify_pairing_list_changed() {
  std::lock_guard<std::mutex> lock(callback_mutex);
  if (!pairing_list_changed_callback) return;
  const CallbackLockScope scope(*this, kMasterCallbacks, "a pairing-list-changed callback");
  try {
    pairing_list_changed_callback();
  } catch (const std::exception& e) {
    LOG_ERROR("Host callback failed: {}", e.what());
  }
}

void OstrelMaster::notify_connected(const std::string& vehicle) {
  std::lock_guard<std::mutex> lock(callback_mutex);
  if (!connected_callback) return;
  const CallbackLockScope scope(*this, kMasterCallbacks, "a connected callback");
  try {
    connected_callback(vehicle);
  } catch (const std::exception& e) {
    LOG_ERROR("Host callback failed: {}", e.what());
  }
}
