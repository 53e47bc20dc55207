#pragma once

#include <json/value.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

// Parses JSON text (comments allowed) without logging any part of it: the text may hold keys.
bool parse_json_quietly(const std::string& text, Json::Value& out);

// The pairing file and its two companions (".temp", ".backup"), written so that a crash at any
// point leaves a loadable copy of either the old or the new records. The class is not locked:
// the engine calls it with its records mutex held.
class PairingStore {
 public:
  using Records = std::map<std::string, Json::Value>;

  // Turns the styled text into what is stored and back. An empty result means failure. Empty
  // functions store the styled text itself.
  struct Codec {
    std::function<std::string(const std::string&)> encode;
    std::function<std::string(const std::string&)> decode;
  };

  // Larger than any real set of pairings; a file beyond it is not ours, and none is written.
  static constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

  explicit PairingStore(std::string path = "pairing-ostrel.json");
  PairingStore(const PairingStore&) = delete;
  PairingStore& operator=(const PairingStore&) = delete;

  void set_path(const std::string& path);
  const std::string& path() const { return path_; }
  std::string temp_path() const { return path_ + ".temp"; }
  std::string backup_path() const { return path_ + ".backup"; }
  // The backup is written here first and renamed over, so it is never a torn copy.
  std::string backup_temp_path() const { return path_ + ".backup.temp"; }
  std::string unreadable_path() const { return path_ + ".unreadable"; }

  // Tries ".temp", then the file, then ".backup"; the first that reads replaces or adds the records
  // of the same names, and the set is saved again. False (nothing saved) when none can be read.
  bool load(Records& records, const Codec& codec);

  // Reads one file into records; false with error set to the reason.
  bool load_file(const std::string& path, std::string& error, Records& records, const Codec& codec);

  // Writes the records (without driver ids) through ".temp", a copy to ".backup" and a rename over the
  // file. An unchanged text is not written again. True when the file holds the records afterwards.
  // A set that load would refuse (nesting deeper than the reader accepts, a file over the size
  // cap) is not written: an error line, false, and the file and its backup stay as they are.
  bool save(const Records& records, const Codec& codec);
  // Whether the last save refused its records as unloadable; then last_storable() is the last
  // set that could be stored (when there was one), for the caller to go back to.
  bool last_save_refused() const { return refused_; }
  const std::optional<Records>& last_storable() const { return storable_; }

  // The styled text of the records as the file holds it before encoding.
  static std::string styled_text(const Records& records);

  // Drops "local_id" and "remote_id" from the record's driver entries: ids are given anew at every start.
  static void remove_driver_ids(Json::Value& record);

  const std::string& last_saved_text() const { return last_saved_text_; }

 private:
  bool write_file(const std::string& path, const std::string& text, std::string& error) const;
  // Replaces the backup whole: the last resort must hold a complete set at every moment.
  bool write_backup(const std::string& text, std::string& error) const;
  void preserve_unreadable_file();

  std::string path_;
  std::string last_saved_text_;
  // The main file was found but could not be read: keep a copy before anything replaces it.
  bool unreadable_pending_ = false;
  // The last set of records whose text could be stored.
  std::optional<Records> storable_;
  bool refused_ = false;
};
