/*
 * Gathers the member names used to read and write driver JSON as shared string constants, so a
 * misspelt name fails to compile instead of silently finding nothing in a document. Settings names
 * sit directly in the namespace, while report members and flags have nested namespaces because
 * some texts recur: "frequency" is both a setting and a report member, "battery" both a report
 * member and a flag. The constants are inline, so the source files that include this header share
 * one object for each. JSON names are case-sensitive, so the exact spelling belongs to the
 * document format.
 */
#pragma once

// Keys of driver documents: settings, telemetry reports and capability flags. Each key is
// spelled once here; a text used in two roles has one constant per role.
#include <string>

namespace driver_keys {

// Top level.
inline const std::string driver = "driver";  // declared; nothing reads it
inline const std::string pairing = "pairing";
inline const std::string drivers = "drivers";

// Settings.
inline const std::string type = "type";
inline const std::string name = "name";
inline const std::string local_id = "local_id";
inline const std::string remote_id = "remote_id";
inline const std::string max_instances = "max_instances";
// Not necessarily a full address: defaults templates also hold an empty text or just a leading
// part, and the WIFI driver overwrites the stored value with the address it found.
inline const std::string ip = "ip";
inline const std::string mavlink = "mavlink";
inline const std::string mavlink_endpoint = "mavlink_endpoint";
inline const std::string autopair = "autopair";
inline const std::string download_bandwidth = "download_bandwidth";
// Lower numbers win: of two connected links with priorities 7 and 100, the one with 7 carries the
// video.
inline const std::string streaming_priority = "streaming_priority";
inline const std::string rtsp_jitter_buffer = "rtsp_jitter_buffer";
inline const std::string section = "section";
inline const std::string username = "username";
inline const std::string password = "password";
inline const std::string mode = "mode";
inline const std::string network_id = "network_id";
inline const std::string encryption_key = "encryption_key";
inline const std::string encryption_method = "encryption_method";
inline const std::string encryption_type = "encryption_type";
// The JSON type depends on the driver: one defaults template holds the number 7, another the text
// "36".
inline const std::string channel = "channel";
// The TrellisWare default, 2500000000, is above 2147483647 and does not fit a signed 32-bit
// integer.
inline const std::string frequency = "frequency";
inline const std::string bandwidth = "bandwidth";
// Text in some defaults templates and a number in another; "16.5" shows that a fraction can occur.
inline const std::string tx_power = "tx_power";
inline const std::string max = "max";
inline const std::string tx_rate = "tx_rate";
inline const std::string max_tx_power_en = "max_tx_power_en";
inline const std::string em_inf = "em_inf";
inline const std::string distance = "distance";
inline const std::string country = "country";
inline const std::string low_latency = "low_latency";
inline const std::string nodes_in_network = "nodes_in_network";
inline const std::string qdetection_enabled = "qdetection_enabled";
inline const std::string frequency_band = "frequency_band";
inline const std::string static_ip = "static_ip";
inline const std::string static_netmask = "static_netmask";
inline const std::string priority_port = "priority_port";

// Telemetry report members.
namespace telemetry {
// The upper case is part of the key: "rssi" would be a different member.
inline const std::string rssi = "RSSI";
inline const std::string rssi1 = "RSSI1";
inline const std::string rssi2 = "RSSI2";
inline const std::string quality = "quality";
inline const std::string snr = "SNR";
inline const std::string noise = "noise";
inline const std::string bitrate = "bitrate";  // declared; no driver reports it
// Spelled without the underscore of the setting "tx_power", so neither constant can stand in for
// the other.
inline const std::string txpower = "txpower";
inline const std::string channel = "channel";
inline const std::string frequency = "frequency";
inline const std::string bandwidth = "bandwidth";
inline const std::string network_id = "network_id";
inline const std::string tx_packets = "tx_packets";
inline const std::string rx_packets = "rx_packets";
inline const std::string tx_rate = "tx_rate";
inline const std::string rx_rate = "rx_rate";
inline const std::string tx_mhz = "tx_mhz";
inline const std::string rx_mhz = "rx_mhz";
inline const std::string battery = "battery";
inline const std::string temperature = "temperature";
inline const std::string gps_status = "gps_status";
inline const std::string gps_lat = "gps_lat";
inline const std::string gps_lon = "gps_lon";
inline const std::string gps_alt = "gps_alt";
inline const std::string beacon_id = "beacon_id";
inline const std::string beacon_delay = "beacon_delay";
inline const std::string beacon_distance = "beacon_distance";
inline const std::string beacon_link_quality = "beacon_link_quality";
inline const std::string beacon_gps_status = "beacon_gps_status";
inline const std::string beacon_gps_lat = "beacon_gps_lat";
inline const std::string beacon_gps_lon = "beacon_gps_lon";
inline const std::string beacon_gps_alt = "beacon_gps_alt";
}  // namespace telemetry

// Capability flags that drivers set in their settings or broadcast information.
namespace capabilities {
inline const std::string simulation = "simulation";
// A boolean in the Silvus defaults template.
inline const std::string battery = "battery";
inline const std::string hidden = "hidden";  // declared; nothing reads it
inline const std::string beacon = "beacon";
inline const std::string extended_telemetry = "extended_telemetry";
inline const std::string gcs_driver_webpage = "gcs_driver_webpage";
inline const std::string vehicle_driver_webpage = "vehicle_driver_webpage";
inline const std::string reconfigure_driver = "reconfigure_driver";
inline const std::string acs_multiband_reset = "acs_multiband_reset";
}  // namespace capabilities

}  // namespace driver_keys
