#pragma once

// Keys of the link broker core: the host's configuration, the vehicle messages and the pairing
// records. The drivers' own settings keys ("type", "name", "local_id", ...) are driver_keys.
#include <string>

namespace core_keys {

// Configuration.
inline const std::string machine_name =
    "machine_name";  // also the sender of every message and a record's key
inline const std::string configuration_file = "configuration_file";
inline const std::string default_configuration_file = "pairing-ostrel.json";
inline const std::string loglevel = "loglevel";
inline const std::string aes_encryption = "aes_encryption";
inline const std::string encryption_key = "encryption_key";
inline const std::string drivers = "drivers";
inline const std::string instance = "instance";  // dropped from driver entries

// Pairing records.
inline const std::string randomize_encryption_key = "randomize_encryption_key";
inline const std::string auto_connect = "auto_connect";
inline const std::string last_connected = "last_connected";

// Message types.
inline const std::string request = "request";
inline const std::string response = "response";
inline const std::string broadcast = "broadcast";
inline const std::string connect = "connect";
inline const std::string disconnect = "disconnect";
inline const std::string reconfigure = "reconfigure";
inline const std::string status = "status";

// Endpoints of messages, link-layer sends and record drivers.
inline const std::string remote_ip = "remote_ip";
inline const std::string local_ip = "local_ip";
inline const std::string port = "port";

// Nested objects of a driver entry.
inline const std::string local = "local";
inline const std::string pairing = "pairing";

// Status response.
inline const std::string seq = "seq";
inline const std::string timestamp = "timestamp";

}  // namespace core_keys
