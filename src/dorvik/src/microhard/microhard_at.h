#pragma once

// The AT dialogue with a Microhard radio's console, kept free of sockets and threads: what is
// read, how answers fill the record of radio values, which set commands a configuration needs,
// the RSSI/SNR poll and the settings lists offered to the host. The driver runs these under its
// own locks.

#include <json/value.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace microhard {

// The radio's values as last read or written, compared as text with the driver's settings.
struct RadioValues {
  std::string mode;
  std::string network_id;
  std::string encryption_type{"1"};
  std::string encryption_key;
  std::string channel;
  std::string bandwidth;
  std::string tx_power;
  std::string tx_rate;
  std::string em_inf;
  std::string distance;
  // The console password that worked last; it stands for the radio's current password.
  std::string login_password;
  // A setting that the flash write stores was accepted since the last flash write.
  bool unsaved = false;
};

// Shared by the commands queued for one configure call, so that call learns whether the radio
// refused (or dropped) any of them.
struct SetBatch {
  std::atomic<bool> refused{false};
};

struct SetCommand {
  std::string command;                      // AT command line without the line end
  std::function<void(RadioValues&)> on_ok;  // run when the radio accepted it; may be empty
  std::shared_ptr<SetBatch> batch;          // may be empty
  // Batches of earlier calls whose command for the same setting this one took over.
  std::vector<std::shared_ptr<SetBatch>> earlier_batches;
};

// Marks every batch the command belongs to as refused.
void mark_refused(const SetCommand& command);

// The eight read commands of a full read, in the order they are sent.
const std::vector<std::string>& read_commands();

// Fills the values found in the answer of one read command. Lines are capped before matching.
void parse_modem_response(const std::string& answer, RadioValues& values);

// Rebuilds the unsent queue: one command per setting that differs from the radio, then one flash
// write when a stored setting is to be sent or was accepted and not yet written. A setting already queued
// is thus never queued twice; its command carries the batches of the one it replaces. Values that
// could change what the command does are refused (logged, masked) and queue nothing. Returns the
// number of commands queued.
std::size_t prepare_set_config_queue(const Json::Value& settings, const RadioValues& values,
                                     std::deque<SetCommand>& queue,
                                     const std::shared_ptr<SetBatch>& batch = nullptr);

// The poll asks for the RSSI or the SNR in turn.
std::string poll_command(bool rssi);
// The value of a poll answer: the piece before the first "dB..." piece of its second line, or
// the whole second line; nothing when there is no second line or no whole number there.
std::optional<int> parse_poll_value(const std::string& answer);
// {"RSSI":v} or {"SNR":v} as compact text.
std::string poll_telemetry(bool rssi, int value);

// The channel and transmit-power lists for a product, marked at the radio's current values.
Json::Value connection_settings_for(const std::string& product_name, const std::string& bandwidth,
                                    const std::string& channel, const std::string& tx_power);

// Adds "channel" and "tx_power" from the radio where the configuration lacks them (never as
// empty texts).
void fill_configuration(Json::Value& configuration, const RadioValues& values);

// A command as it may appear in a log line (passwords and keys replaced).
std::string masked_command(const std::string& command);
// False for commands whose answers can carry the console password or the encryption key.
bool answer_may_be_logged(const std::string& command);

// Value checks for text that ends up inside an AT command line.
bool is_digits(const std::string& text);
bool is_safe_field(const std::string& text);

// A setting's value as text when it is a text or a whole number; nothing otherwise.
std::optional<std::string> setting_text(const Json::Value& settings, const char* key);

}  // namespace microhard
