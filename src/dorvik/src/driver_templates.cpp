/*
 * Supplies the fixed JSON texts of the driver types through one accessor per type, and all() lists
 * the accessors' results. An accessor builds a function-local static on its first call, which C++
 * makes thread-safe, and returns a reference to that same object on later calls. The settings text
 * is a plain JSON array with one object per editable field; the defaults text is an object with
 * block comments, so it needs a parser that accepts them. The "type" member of a defaults text
 * equals the type name stored beside it, and the two have to change together.
 */
#include "driver_templates.h"

// The texts are handed to the host unchanged (defaults with their comments). The built-in
// passwords and keys below are the defaults radios and vehicles expect; drivers read them from
// their settings only, and nothing logs these texts except through to_masked_string.

namespace driver_templates {

// The form's prefilled address, network id and country equal those in the defaults, so a change to
// one text usually needs the same change in the other. The network id validator demands 8 to 64
// characters, and the default, with exactly 8, just meets the minimum.
const DriverTemplates& doodle_labs() {
  // The three initialisers follow the member order: type name, settings template, defaults
  // template. The last two are both strings, so swapping them would still compile. Inside the raw
  // strings quotes need no escaping, and a text ends only at the closing parenthesis followed by
  // json and a quote. In this defaults text the pairing channel is a number, while bandwidth,
  // distance and the 0/1 switches are quoted, so code reading them has to respect the type of
  // each.
  static const DriverTemplates templates{"DoodleLabs", R"json([
  {"name": "name", "description": "Instance name", "value": "DoodleLabs"},
  {"name": "ip", "description": "Radio IP", "value": "10.223.255.255"},
  {"name": "password", "description": "Password", "value": "$k$vane", "hidden": true,
   "validator": "/^[0-9a-zA-Z_-]{1,64}$/"},
  {"name": "network_id", "description": "Network ID", "value": "TAMBORIX",
   "validator": "/^[0-9a-zA-Z_!-]{8,64}$/"},
  {"name": "country", "description": "Country", "value": "US"}
])json",
                                         R"json({
  "type": "DoodleLabs",
  "max_instances": 2, /* Maximum allowed number of instances */
  "ip": "10.223.255.255", /* Radio IP */
  "username": "root", /* DoodleLabs configuration username */
  "password": "$k$vane", /* DoodleLabs configuration password */
  "download_bandwidth": 300000, /* Maximum bandwidth used when downloading (f.e. images), 0 for no limit */
  "streaming_priority": 8, /* Video streaming priority for this connection. Lowest priority connected link is used for video streaming. */
  "rtsp_jitter_buffer": 50, /* Video streaming RTSP jitter buffer */
  "mavlink": true, /* Enable/disable mavlink stream when connected */
  "local": {
    "static_ip": "192.168.144.12", /* Static IP for bw-wan interface */
    "static_netmask": "255.255.255.0", /* Static Netmask for bw-wan interface */
    "priority_port": "2000" /* Priority UDP port */
  }, /* Configuration for local radio */
  "pairing": {
    "network_id": "TAMBORIX", /* Pairing network id */
    "encryption_method": "psk2+ccmp", /* Default encryption method */
    "encryption_key": "8305917246", /* Default encryption key */
    "channel": 7, /* Default channel */
    "bandwidth": "15", /* Default bandwidth */
    "distance": "4000", /* Default operating distance */
    "country": "US", /* Default country */
    "frequency_band": "RM-2450", /* Default frequency band */
    "nodes_in_network": "1_to_2", /* Default nodes in network */
    "low_latency": "0", /* Default low latency */
    "qdetection_enabled": "0" /* Default qdetection enabled */
  } /* Pairing configuration */
})json"};
  return templates;
}

// Two passwords are kept apart: the configured one, and the factory one that is tried when the
// first is refused. Both are marked hidden in the form. The empty address is meaningful in the
// defaults, where it selects discovery on the available networks; in the form the field is also
// marked advanced.
const DriverTemplates& microhard() {
  // Unlike in the DoodleLabs text, the pairing channel is quoted here, as are mode, rates and
  // power. The priority 10 ranks behind the 8 of DoodleLabs and Silvus, so with default settings
  // this link carries video only when no connected link has a lower number.
  static const DriverTemplates templates{"Microhard", R"json([
  {"name": "name", "description": "Instance name", "value": "Microhard"},
  {"name": "ip", "description": "IP", "value": "", "advanced": true},
  {"name": "password", "description": "Password", "value": "wexlandgrip", "hidden": true,
   "validator": "/^[0-9a-zA-Z_-]{1,64}$/"},
  {"name": "factory_password", "description": "Factory password", "value": "vobex", "hidden": true,
   "validator": "/^[0-9a-zA-Z_-]{1,64}$/"},
  {"name": "network_id", "description": "Network ID", "value": "TAMBORIX",
   "validator": "/^[0-9a-zA-Z_!-]{8,64}$/"}
])json",
                                         R"json({
  "type": "Microhard", /* Connection driver name */
  "max_instances": 2, /* Maximum allowed number of instances */
  "password": "wexlandgrip", /* Microhard configuration password */
  "factory_password": "vobex", /* Microhard factory default password, tried when the password is refused */
  "ip": "", /* Microhard unit IP, or broadcast IP for discovery. */
            /* If not set then try to discover on all available networks. */
  "download_bandwidth": 300000, /* Maximum bandwidth used when downloading (f.e. images), 0 for no limit */
  "streaming_priority": 10, /* Video streaming priority for this connection. Lowest priority connected link is used for video streaming. */
  "mavlink": true, /* Enable/disable mavlink stream when connected */
  "autopair": false, /* Enable/disable automatic pairing */
  "local": {
    "mode": "0", /* Mode 0=master 1=slave 2=repeater 3=mesh */
    "tx_rate": "8" /* Virtual Interface TX Rate: 8 - BPSK FEC 1/2 */
  }, /* Configuration for local radio */
  "pairing": {
    "network_id": "TAMBORIX", /* Pairing network id */
    "encryption_key": "8305917246", /* Microhard pairing AES encryption key */
    "channel": "36", /* Pairing channel */
    "bandwidth": "0", /* Pairing bandwidth */
    "tx_power": "30" /* Pairing transmit power */
  } /* Pairing configuration */
})json"};
  return templates;
}

// The form and the defaults differ on the address: the form proposes a fixed one, while the
// defaults leave it empty, which means autodetection. Filling one text from the other would
// therefore change how the radio is found. Neither text has a username or password member.
const DriverTemplates& silvus() {
  // The battery member is specific to this type among the templates. Pairing values are quoted
  // even where they look numeric, such as channel and bandwidth.
  static const DriverTemplates templates{"Silvus", R"json([
  {"name": "name", "description": "Instance name", "value": "Silvus"},
  {"name": "ip", "description": "Radio IP", "value": "172.20.145.155"},
  {"name": "network_id", "description": "Network ID", "value": "TAMBORIX",
   "validator": "/^[0-9a-zA-Z_!-]{8,64}$/"}
])json",
                                         R"json({
  "type": "Silvus", /* Connection driver name */
  "max_instances": 2, /* Maximum allowed number of instances */
  "ip": "", /* Radio IP, autodetect if empty */
  "download_bandwidth": 300000, /* Maximum bandwidth used when downloading (f.e. images), 0 for no limit */
  "streaming_priority": 8, /* Video streaming priority for this connection. Lowest priority connected link is used for video streaming. */
  "rtsp_jitter_buffer": 100, /* Video streaming RTSP jitter buffer */
  "mavlink": true, /* Enable/disable mavlink stream when connected */
  "battery": true, /* Radio battery present, usually true for GCS */
  "pairing": {
    "encryption_method": "AES ECB 256", /* Pairing encryption profile */
    "encryption_key": "8305917246", /* Pairing encryption key */
    "network_id": "TAMBORIX", /* Pairing network id */
    "channel": "2490", /* Pairing channel */
    "bandwidth": "10", /* Pairing bandwidth */
    "tx_power": "30" /* Pairing transmit power */
  } /* Pairing configuration */
})json"};
  return templates;
}

// The form and the defaults carry the same fixed address, so unlike Silvus this text offers no
// empty value for detection. The form leaves the pairing encryption key out, so a user sees only
// name, address and network id there.
const DriverTemplates& ps_mpu5() {
  // The pairing power "16.5" is text with a fraction; reading it as an integer would lose the
  // half. Channel and bandwidth are quoted as well.
  static const DriverTemplates templates{"PsMpu5", R"json([
  {"name": "name", "description": "Instance name", "value": "PsMpu5"},
  {"name": "ip", "description": "Radio IP", "value": "10.3.1.254"},
  {"name": "network_id", "description": "Network ID", "value": "TAMBORIX",
   "validator": "/^[0-9a-zA-Z_!-]{8,64}$/"}
])json",
                                         R"json({
  "type": "PsMpu5", /* Connection driver name */
  "max_instances": 2, /* Maximum allowed number of instances */
  "ip": "10.3.1.254", /* Radio IP */
  "download_bandwidth": 300000, /* Maximum bandwidth used when downloading (f.e. images), 0 for no limit */
  "streaming_priority": 8, /* Video streaming priority for this connection. Lowest priority connected link is used for video streaming. */
  "mavlink": true, /* Enable/disable mavlink stream when connected */
  "pairing": {
    "network_id": "TAMBORIX", /* Pairing network id */
    "encryption_key": "4728190563472819056347281905634728190563472819056347281905634728190563472819056347281905634728190563472819056347281905634728190563", /* Default encryption key */
    "channel": "2472", /* Pairing channel */
    "bandwidth": "5", /* Pairing bandwidth */
    "tx_power": "16.5" /* Pairing transmit power */
  } /* Pairing configuration */
})json"};
  return templates;
}

// Neither text has a network id, so code that handles pairing for all types cannot count on that
// member. The priority 7 is the lowest among the ten defaults, which puts this link first for
// video when several are connected with default settings.
const DriverTemplates& trellisware() {
  // The pairing values here are JSON numbers, not quoted text. The frequency 2500000000 exceeds
  // 2147483647, the largest signed 32-bit value, so it has to be read as unsigned or as a wider
  // integer.
  static const DriverTemplates templates{"TrellisWare", R"json([
  {"name": "name", "description": "Instance name", "value": "TrellisWare"},
  {"name": "ip", "description": "Radio IP", "value": "10.1.0.2"}
])json",
                                         R"json({
  "type": "TrellisWare",
  "max_instances": 2, /* Maximum allowed number of instances */
  "ip": "10.1.0.2", /* Radio IP */
  "download_bandwidth": 300000, /* Maximum bandwidth used when downloading (f.e. images), 0 for no limit */
  "streaming_priority": 7, /* Video streaming priority for this connection. Lowest priority connected link is used for video streaming. */
  "mavlink": true, /* Enable/disable mavlink stream when connected */
  "pairing": {
    "frequency": 2500000000, /* Pairing frequency */
    "bandwidth": 10000000, /* Pairing bandwidth */
    "tx_power": 2000 /* Pairing transmit power */
  } /* Pairing configuration */
})json"};
  return templates;
}

// The address is a prefix to match rather than a complete address, and ip_status selects detection
// by address. There is no pairing section. Three instances are allowed, the highest limit among
// the templates. The settings text also serves as the form of the common generic base class, for
// derived types that do not override it.
const DriverTemplates& generic() {
  static const DriverTemplates templates{"Generic", R"json([
  {"name": "name", "description": "Instance name", "value": "Generic"},
  {"name": "ip", "description": "IP Prefix", "value": "tun"},
  {"name": "mavlink", "description": "Stream mavlink", "value": true, "advanced": true}
])json",
                                         R"json({
  "type": "Generic", /* Connection driver name */
  "max_instances": 3, /* Maximum allowed number of instances */
  "ip": "tun", /* IP prefix */
  "ip_status": true, /* Connection detection based on IP */
  "streaming_priority": 20, /* Video streaming priority for this connection. Lowest priority connected link is used for video streaming. */
  "mavlink": true, /* Enable/disable mavlink stream when connected */
  "autopair": false
})json"};
  return templates;
}

// The form leaves the address empty although the defaults have a fixed one, so an empty form field
// does not mirror the default. One instance is allowed. The form has no name field, unlike the
// Generic one.
const DriverTemplates& herelink() {
  static const DriverTemplates templates{"Herelink", R"json([
  {"name": "ip", "description": "IP Prefix", "value": ""},
  {"name": "mavlink", "description": "Stream mavlink", "value": true, "advanced": true}
])json",
                                         R"json({
  "type": "Herelink", /* Connection driver name */
  "max_instances": 1, /* Maximum allowed number of instances */
  "ip": "192.168.144.11", /* Hardcoded HereLink IP */
  "ip_status": true, /* Connection detection based on IP */
  "streaming_priority": 11, /* Video streaming priority for this connection. Lowest priority connected link is used for video streaming. */
  "mavlink": true, /* Enable/disable mavlink stream when connected */
  "autopair": false
})json"};
  return templates;
}

// The form offers only the mavlink switch; the address prefix can be seen in the defaults alone.
// This is the one template that sets autopair to true. Its priority 100 is the highest number of
// the ten, so by default video uses this link only when nothing else is connected.
const DriverTemplates& usb_c() {
  // The type name contains a hyphen, unlike the accessor's name. Lookups compare the exact text,
  // so "usb_c" would not be found.
  static const DriverTemplates templates{"USB-C", R"json([
  {"name": "mavlink", "description": "Stream mavlink", "value": true, "advanced": true}
])json",
                                         R"json({
  "type": "USB-C", /* Connection driver name */
  "max_instances": 1, /* Maximum allowed number of instances */
  "ip": "10.41.1", /* IP prefix */
  "ip_status": true, /* Connection detection based on IP */
  "streaming_priority": 100, /* Video streaming priority for this connection. Lowest priority connected link is used for video streaming. */
  "mavlink": true, /* Enable/disable mavlink stream when connected */
  "autopair": true /* Automatically pair with the vehicle */
})json"};
  return templates;
}

// The same address prefix stands in the form and in the defaults. The WIFI driver matches local
// addresses against it, so it should stay a prefix and not become one host's address. Priority 90
// puts this link just ahead of USB-C and behind the other types.
const DriverTemplates& wifi() {
  static const DriverTemplates templates{"WIFI", R"json([
  {"name": "ip", "description": "IP Prefix", "value": "10.41.0"},
  {"name": "mavlink", "description": "Stream mavlink", "value": true, "advanced": true}
])json",
                                         R"json({
  "type": "WIFI", /* Connection driver name */
  "max_instances": 1, /* Maximum allowed number of instances */
  "ip": "10.41.0", /* IP on WiFi network interface */
  "ip_status": true, /* Connection detection based on IP */
  "streaming_priority": 90, /* Video streaming priority for this connection. Lowest priority connected link is used for video streaming. */
  "mavlink": true, /* Enable/disable mavlink stream when connected */
  "autopair": false
})json"};
  return templates;
}

// Calling herelink() inside the initialiser works whichever of the two is requested first, because
// that call builds its own static if needed. The text is copied, but an edit to the Herelink form
// still changes this one too. The defaults are written out separately, so a change to Herelink's
// defaults has to be repeated here if both should agree.
const DriverTemplates& siyi() {
  // The settings template is the same text as Herelink's.
  static const DriverTemplates templates{"Siyi", herelink().settings_template,
                                         R"json({
  "type": "Siyi", /* Connection driver name */
  "max_instances": 1, /* Maximum allowed number of instances */
  "ip": "192.168.144.11", /* Hardcoded Siyi IP */
  "ip_status": true, /* Connection detection based on IP */
  "streaming_priority": 11, /* Video streaming priority for this connection. Lowest priority connected link is used for video streaming. */
  "mavlink": true, /* Enable/disable mavlink stream when connected */
  "autopair": false
})json"};
  return templates;
}

// The first call builds all ten templates. The pointers are never null and stay valid until static
// destruction, because they refer to function-local statics. Those are complete before the vector
// is, so at exit the vector is destroyed first. A new type needs an entry here as well as its
// accessor.
const std::vector<const DriverTemplates*>& all() {
  static const std::vector<const DriverTemplates*> types{&doodle_labs(), &generic(),    &herelink(), &siyi(),
                                                         &microhard(),   &silvus(),     &usb_c(),    &wifi(),
                                                         &ps_mpu5(),     &trellisware()};
  return types;
}

}  // namespace driver_templates
