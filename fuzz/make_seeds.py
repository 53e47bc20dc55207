#!/usr/bin/python3
"""Writes the small seed corpora under fuzz/corpus/ from the shapes the tests use.

Run with Debian's interpreter from the repository root: /usr/bin/python3 fuzz/make_seeds.py
Encrypted seeds use the build's default salt and the keys the fuzz targets set.
"""
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "sim"))
import ostrel_cipher  # noqa: E402

SALT = "6f7374656c2d3031"
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


def driver(kind="Generic", **extra):
    entry = {"type": kind, "local_ip": "127.0.0.1", "remote_ip": "127.0.0.2", "local_id": 1, "remote_id": 7}
    entry.update(extra)
    return entry


broadcast = {"request": "broadcast", "machine_name": "veh1",
             "drivers": [driver(encryption_key="k3y"), driver("Microhard", remote_ip="192.168.168.5")]}
connect = {"response": "connect", "machine_name": "veh1", "randomize_encryption_key": True,
           "drivers": [driver(mavlink_endpoint=":14550", encryption_key="k3y")]}
status = {"request": "status", "machine_name": "veh1", "remote_id": 7, "seq": 3, "timestamp": 1700000000000,
          "drivers": [driver(RSSI=-60, SNR=20)]}
reconfigure = {"response": "reconfigure", "machine_name": "veh1", "drivers": [driver("Silvus", channel=5)]}
disconnect = {"response": "disconnect", "machine_name": "veh1"}
messages = {"broadcast": broadcast, "connect": connect, "status": status, "reconfigure": reconfigure,
            "disconnect": disconnect}

# The vehicle message handler, plain and encrypted (an even first byte asks the target to encrypt).
for name, msg in messages.items():
    put("vehicle_message_plain_fuzz", name, compact(msg))
    put("vehicle_message_encrypted_fuzz", name, " " + compact(msg))
put("vehicle_message_encrypted_fuzz", "raw-cipher",
    "!" + ostrel_cipher.encrypt_text(compact(status), "vehicle-fuzz-key", SALT))

# The cipher decoder: real cipher texts under the target's key, and broken Base64.
for name, msg in messages.items():
    put("cipher_decrypt_fuzz", name, ostrel_cipher.encrypt_text(compact(msg), "fuzz-key-0123456789", SALT))
put("cipher_decrypt_fuzz", "short", ostrel_cipher.encrypt_text("", "fuzz-key-0123456789", SALT))
put("cipher_decrypt_fuzz", "bad-padding", "QUJD=A==")

# Engine configurations: every driver type, settings of each kind, wrong types.
drivers_all = [
    {"type": "Generic", "name": "lo-link", "ip": "lo", "autopair": True},
    {"type": "Microhard", "ip": "192.168.168.1", "password": "admin", "encryption_key": "k", "channel": 40},
    {"type": "Siyi", "ip": "192.168.144.11"},
    {"type": "WIFI", "ip": "lo"}, {"type": "USB-C", "ip": "lo"}, {"type": "Herelink", "ip": "lo"},
    {"name": "Generic", "ip": "lo", "local": {"ip": "lo"}, "pairing": {"x": 1}},
]
base = {"machine_name": "gcs", "loglevel": "off", "configuration_file": "x.json"}
put("engine_config_fuzz", "all-drivers", json.dumps(dict(base, drivers=drivers_all), indent=1))
put("engine_config_fuzz", "encrypted", compact(dict(base, aes_encryption=True, encryption_key="k", drivers=drivers_all[:1])))
put("engine_config_fuzz", "wrong-types", compact({"machine_name": 5, "drivers": {"type": "Generic"}}))
put("engine_config_fuzz", "comments", '{/* c */ "machine_name": "gcs", "drivers": [5, {"type": 7}],}')
for kind in ("DoodleLabs", "Silvus", "PsMpu5", "TrellisWare"):
    put("engine_config_fuzz", kind, compact(dict(base, drivers=[{"type": kind, "ip": "127.0.0.1"}])))

# JSON and masking.
put("json_fuzz", "secrets", compact({"password": "p", "a": {"encryption_key": [1, {"token": "t"}]}}))
put("json_fuzz", "broken", '{"password": "p", "key" 5, "x": "\\u00e9\\ud800", /* c */ "token":')
put("json_fuzz", "connect", json.dumps(connect, indent=2))

# Pairing files: [temp]\\x[main]\\x[backup] then two bytes read from the end (present, mode).
record = {"machine_name": "veh1", "auto_connect": True, "last_connected": True,
          "drivers": [driver(encryption_key="k3y")]}
pairing = json.dumps([record, dict(record, machine_name="veh2")], indent=3)
for mode in (0, 1):
    put("pairing_file_fuzz", "main-mode%d" % mode, "\\x" + pairing + "\\x" + pairing + bytes([6, mode]).decode())
    put("pairing_file_fuzz", "temp-mode%d" % mode, pairing[:40] + "\\x" + pairing + "\\x" + "[]" + bytes([7, mode]).decode())
put("pairing_file_fuzz", "raw-cipher",
    "\\x" + ostrel_cipher.encrypt_text(pairing, "pairing-fuzz-key", SALT) + "\\x" + bytes([2, 2]).decode())

# The Siyi radio status answer (38 bytes).
answer = bytes([0x55, 0x66, 0x02, 28, 0, 1, 0, 0x05]) + struct.pack("<6Ii", 87, 10, 1, 2, 3, 4, -60) + b"\0\0"
put("siyi_answer_fuzz", "status", answer[:38])

# Microhard: a discovery reply and console answers.
reply = (b"mh" + bytes([0, 0x0f, 0x92, 1, 2, 3]) + b"\x00" + bytes([192, 168, 168, 1]) +
         b"".join(t + b"\x00" for t in (b"pMDDL2450", b"pMDDL2450", b"v1.3.0", b"fourth", b"NET1")))
put("microhard_answers_fuzz", "discovery", reply)
for i, text in enumerate([
        "AT+MWVENCRYPT\r\n+MWVENCRYPT:\r\nEncryption Type: 2\r\nPassword: s3cr3t\r\nOK\r\n",
        "AT+MWFREQ\r\n+MWFREQ: 40 - 1850 MHz\r\nOK\r\n", "AT+MWBAND\r\nChannel-bandwidth : 1 - 4 MHz\r\nOK\r\n",
        "AT+MWTXPOWER\r\n+MWTXPOWER: 27 dBm\r\nOK\r\n", "AT+MWVRATE\r\nVirtual Interface TX Rate: 8 - BPSK\r\nOK\r\n",
        "AT+MWVMODE\r\n+MWVMODE: Virtual Interface Mode: 2\r\nOK\r\n", "AT+MWRSSI\r\n-67 dBm\r\nOK\r\n",
        "AT+MWDISTANCE\r\n+MWDISTANCE: 3000 m\r\nOK\r\n", "AT+MWEMINF\r\n+MWEMINF: 1\r\nOK\r\n"]):
    put("microhard_answers_fuzz", "at%d" % i, text)

# Link reassembly: pieces from two senders (the layout is read by the target's data provider).
put("link_reassembly_fuzz", "pieces", b'{"a":' + b"\x01" * 4 + b'1}\x00' + b"\x02\x05\x00" * 4 + b"\x01")

# Radio readers: the first byte picks DoodleLabs text (0), DoodleLabs discovery (1), Silvus RSSI
# report (2), PsMpu5 reply (3).
summary = ("wlan0     ESSID: \"TAMBORIX\"\n          Access Point: 00:30:1A:4E:A1:B2\n"
           "          Mode: Mesh Point  Channel: 36 (5.180 GHz)\n          Tx-Power: 30 dBm  Link Quality: 50/70\n"
           "          Signal: -60 dBm  Noise: -95 dBm\n          Bit Rate: 65.0 MBit/s\n")
station = ("Station 00:30:1a:4e:01:16 (on wlan0)\n\tinactive time:\t10 ms\n\trx bytes:\t123456\n"
           "\trx packets:\t1000\n\ttx bytes:\t654321\n\ttx packets:\t900\n\tsignal:  \t-61 [-63, -65] dBm\n"
           "\ttx bitrate:\t65.0 MBit/s MCS 7\n\trx bitrate:\t58.5 MBit/s MCS 7\n")
put("radio_answers_fuzz", "doodle-summary", "\x00" + summary)
put("radio_answers_fuzz", "doodle-stations", "\x00" + station + station.replace("01:16", "11:16"))
put("radio_answers_fuzz", "doodle-uci", "\x00wireless.radio0.chanbw='10'\nwireless.@wifi-iface[0].ssid='RM-2450-X'\n")
put("radio_answers_fuzz", "doodle-discovery", "\x01" + '{"ingress":],"IPaddr":["127.0.0.5/16"],"model":"RM-2450"}')
rssi = bytes([0x13, 0x91, 0x00])
for kind, value in ((0x88, b"-45"), (0x89, b"-50"), (0x8a, b"20"), (0x8b, b"-95")):
    rssi += bytes([0x13, kind, 0x00, len(value)]) + value
put("radio_answers_fuzz", "silvus-rssi", b"\x02" + rssi)
put("radio_answers_fuzz", "psmpu5-reply", "\x03" + compact({"variables": {
    "radio1_frequency": {"value": "2472"}, "radio1_bandwidth": {"value": 5}, "security_key": {"value": "Zq8"},
    "supply_battery_percent": {"value": "87"}, "waverelay_neighbors_json": {"value": "[{\"snr\":23}]"}}}))
put("radio_answers_fuzz", "psmpu5-refused", "\x03" + compact({"error": "refused", "variables": {"x": "2472"}}))

# TrellisWare documents: preset index, power override and a configure call, each ended by "\\x",
# then the preset configuration.
presets = [{"name": "p0", "frequency": 2500000000, "bandwidth": 10000000, "transmit_power": 2000},
           {"name": "p1", "frequency": 2400000000, "bandwidth": 5000000, "transmit_power": 500}]
put("trellisware_documents_fuzz", "two-presets",
    "1\\x" + "1500\\x" + compact({"frequency": 2450, "bandwidth": 5, "tx_power": 1000}) + "\\x" + json.dumps(presets))
put("trellisware_documents_fuzz", "bad-preset", "7\\x\\x{}\\x" + json.dumps(presets))

# Silvus: a configure call ended by "\\x", then the JSON-RPC results by method.
silvus = {"mcast_xor_disable": [""], "rssi_report_address": [""], "rssi_report_period": [""], "rssi_report_enable": [""],
          "enc_disable": [""], "enc_disable_confirm": [""], "enc_key_volatile_disable": [""], "nw_name": ["TAMBORIX1"],
          "enc_profile": ["1", "0"], "enc_key": ["0x1234"], "freq_bw": ["2450", "20"], "power_dBm": ["30"],
          "battery_percent": ["87"], "read_current_temperature": ["41"], "gps_mode": ["1"],
          "gps_coordinates": ["47.1", "8.5", "400"], "nodeid": ["12345"], "current_tof": ["120"],
          "network_status": [{"id": "12345", "ip": "127.0.0.1"}], "setenvlinsingle": [""]}
put("silvus_answers_fuzz", "all-methods",
    compact({"frequency": "2440", "bandwidth": "10", "tx_power": "20", "network_id": "NETWORK2"}) + "\\x" +
    json.dumps(silvus))
put("silvus_answers_fuzz", "wrong-shapes", "{}\\x" + compact({k: {"x": 1} for k in silvus}))

# DoodleLabs ubus: a configure call ended by "\\x", then results by "object.method".
uci = ("wireless.radio0.chanbw='10'\nwireless.radio0.channel='36'\nwireless.@wifi-iface[0].ssid='TAMBORIX'\n"
       "wireless.@wifi-iface[0].key='KettleBright'\nwireless.@wifi-iface[0].encryption='psk2'\n")
ubus = {"session.login": [0, {"ubus_rpc_session": "0123456789abcdef0123456789abcdef"}],
        "file.read": [0, {"data": "OPENWRT_RELEASE=\"OpenWrt 19.07\"\nRM-2450-2J-XM\n"}],
        "file.exec": [0, {"code": 0, "stdout": uci + summary + station}],
        "uci.get": [0, {"values": {"chanbw": "10", "channel": "36"}}], "uci.set": [0], "uci.commit": [0],
        "iwinfo.freqlist": [0, {"results": [{"channel": 36, "mhz": 5180}, {"channel": 40, "mhz": 5200}]}],
        "system.board": [0, {"model": "RM-2450-2J-XM", "release": {"version": "19.07"}}]}
put("doodle_labs_ubus_fuzz", "session",
    compact({"channel": "40", "bandwidth": "20", "network_id": "NETWORK2", "encryption_key": "k"}) + "\\x" +
    json.dumps(ubus))
put("doodle_labs_ubus_fuzz", "raw-bodies", "{}\\x" + compact({k: '{"result":[0,' for k in ubus}))
