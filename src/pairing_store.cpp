#include "pairing_store.h"

#include <fcntl.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include "utility/json_util.h"
#include "utility/log.h"

namespace {

constexpr auto kMaxFileSize = static_cast<std::streamoff>(PairingStore::kMaxFileBytes);

std::string system_message(int error) { return std::strerror(error); }

// Copies a file as it is, a piece at a time (it may be too large to hold), readable by its owner
// only; false with error set.
bool copy_file_owner_only(const std::string& from, const std::string& to, std::string& error) {
  std::ifstream in(from, std::ios::binary);
  if (!in) {
    error = "cannot open it";
    return false;
  }
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = system_message(errno);
    return false;
  }
  ::fchmod(fd, 0600);
  std::vector<char> buffer(64 * 1024);
  bool ok = true;
  while (ok && in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::size_t left = static_cast<std::size_t>(in.gcount());
    const char* at = buffer.data();
    while (ok && left > 0) {
      const ssize_t n = ::write(fd, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = system_message(errno);
        ok = false;
        break;
      }
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  if (ok && in.bad()) {
    error = "read failed";
    ok = false;
  }
  if (ok && ::fsync(fd) != 0) {
    error = system_message(errno);
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    error = system_message(errno);
    ok = false;
  }
  return ok;
}

// An empty file succeeds with empty text, which load_file() then rejects itself. too_large tells
// an oversized file apart from one that could not be read, as both return false.
bool read_whole_file(const std::string& path, std::string& text, bool& too_large) {
  too_large = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  if (size > kMaxFileSize) {
    too_large = true;
    return false;
  }
  in.seekg(0, std::ios::beg);
  text.assign(static_cast<std::size_t>(size), '\0');
  if (size > 0 && !in.read(text.data(), size)) return false;
  return true;
}

// "/a/b" gives "/a", "b" gives "." and "/b" gives "/"; without the middle case the root would come
// out as an empty path.
std::string directory_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A rename is durable only once its directory is flushed too.
void sync_directory(const std::string& path) {
  const int fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Flushing is best effort: the rename has already happened, so a failure here is not reported.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Nothing at all at that path (not even a dangling link): not yet written, rather than unreadable.
bool file_absent(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

bool rename_file(const std::string& from, const std::string& to, std::string& error) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    error = system_message(errno);
    return false;
  }
  sync_directory(to);
  return true;
}

}  // namespace

bool parse_json_quietly(const std::string& text, Json::Value& out) {
  std::string errors;
  return parse_json_text(text, out, errors);
}

PairingStore::PairingStore(std::string path) : path_(std::move(path)) {}

void PairingStore::set_path(const std::string& path) {
  // For an unchanged path the remembered text stays valid, and with it the shortcut in save().
  if (path == path_) return;
  path_ = path;
  // Another file: what was remembered about the old one no longer applies.
  last_saved_text_.clear();
  unreadable_pending_ = false;
}

// The mode given to open() counts only when the file is created, so fchmod() tightens one that
// already existed. Success means the data was flushed as well, which the callers rely on before
// they rename.
bool PairingStore::write_file(const std::string& path, const std::string& text, std::string& error) const {
  // Owner-only from the first byte: the records carry radio keys.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = system_message(errno);
    return false;
  }
  ::fchmod(fd, 0600);
  std::size_t written = 0;
  while (written < text.size()) {
    // write() may take only part of the data: of 10000 bytes with 4096 accepted, the next round
    // starts at offset 4096 with 5904 left. An interrupted call wrote nothing and is simply
    // repeated.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = system_message(errno);
      ::close(fd);
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    error = system_message(errno);
    ::close(fd);
    return false;
  }
  if (::close(fd) != 0) {
    error = system_message(errno);
    return false;
  }
  return true;
}

bool PairingStore::write_backup(const std::string& text, std::string& error) const {
  return write_file(backup_temp_path(), text, error) && rename_file(backup_temp_path(), backup_path(), error);
}

void PairingStore::preserve_unreadable_file() {
  if (!unreadable_pending_) return;
  unreadable_pending_ = false;
  // Gone already: nothing left to keep.
  if (file_absent(path_)) return;
  std::string error;
  if (copy_file_owner_only(path_, unreadable_path(), error)) {
    LOG_WARN("Kept the unreadable pairing file as {}", unreadable_path());
  } else {
    LOG_ERROR("Could not copy {} to {}: {}", path_, unreadable_path(), error);
  }
}

bool PairingStore::load_file(const std::string& path, std::string& error, Records& records,
                             const Codec& codec) {
  std::string stored;
  bool too_large = false;
  if (!read_whole_file(path, stored, too_large)) {
    error = too_large ? "File too large" : "Error reading file";
    return false;
  }
  if (stored.empty()) {
    error = "Empty configuration file";
    return false;
  }
  std::string text = stored;
  if (codec.decode) {
    text = codec.decode(stored);
    if (text.empty()) {
      error = "Failed to decrypt file";
      return false;
    }
  }
  Json::Value root;
  // A pairing set is an array of records, or null when there is none.
  if (!parse_json_quietly(text, root) || !(root.isArray() || root.isNull())) {
    error = "Failed to parse file";
    return false;
  }
  LOG_INFO("Reading configuration file: {}", path);
  last_saved_text_ = stored;
  for (const auto& element : root) {
    if (!element.isObject()) continue;
    const Json::Value& name = element["machine_name"];
    if (!name.isString() || name.asString().empty()) continue;
    Json::Value record = element;
    remove_driver_ids(record);
    LOG_INFO("Read pairing config: {}", cut_for_log(to_masked_string(record, false)));
    records[name.asString()] = std::move(record);
  }
  return true;
}

bool PairingStore::load(Records& records, const Codec& codec) {
  std::string error;
  if (load_file(temp_path(), error, records, codec)) {
    // A save was cut off after its temporary file was complete: finish it (backup, then rename).
    std::string copy_error;
    if (!write_backup(last_saved_text_, copy_error))
      LOG_ERROR("Could not copy {} to {}: {}", temp_path(), backup_path(), copy_error);
    preserve_unreadable_file();
    std::string rename_error;
    if (!rename_file(temp_path(), path_, rename_error))
      LOG_ERROR("Could not rename {} to {}: {}", temp_path(), path_, rename_error);
  } else if (load_file(path_, error, records, codec)) {
    // Read as it is.
  } else {
    if (error == "Failed to decrypt file" || error == "Failed to parse file" || error == "File too large")
      unreadable_pending_ = true;
    if (!load_file(backup_path(), error, records, codec)) {
      // A first start finds none of the three: nothing is wrong, there is nothing to read yet.
      if (file_absent(temp_path()) && file_absent(path_) && file_absent(backup_path())) {
        LOG_INFO("No pairing file yet: {}", path_);
      } else {
        LOG_ERROR("{}: {}", error, path_);
      }
      return false;
    }
    // Through the temporary file, so a crash here cannot leave a torn pairing file.
    preserve_unreadable_file();
    std::string copy_error;
    if (!write_file(temp_path(), last_saved_text_, copy_error) ||
        !rename_file(temp_path(), path_, copy_error)) {
      LOG_ERROR("Could not copy backup pairing file from {} to {}: {}", backup_path(), path_, copy_error);
    } else {
      LOG_WARN("Used backup pairing file as regular couldn't be loaded");
    }
  }
  save(records, codec);
  return true;
}

bool PairingStore::save(const Records& records, const Codec& codec) {
  // A file that its own load would refuse costs every pairing at the next start: it is never
  // written, and the file and its backup stay as they are.
  refused_ = false;
  std::size_t depth = 1;
  for (const auto& [name, record] : records) depth = std::max(depth, 1 + json_nesting_depth(record));
  if (depth > kJsonNestingLimit) {
    LOG_ERROR("Pairing file not saved: a record nests deeper than the {} levels its load accepts",
              kJsonNestingLimit - 1);
    refused_ = true;
    return false;
  }
  std::string text = styled_text(records);
  if (codec.encode) {
    text = codec.encode(text);
    if (text.empty()) {
      // An empty file would read as no pairings at all: keep what is there.
      LOG_ERROR("Pairing file not saved: encryption failed");
      return false;
    }
  }
  if (static_cast<std::streamoff>(text.size()) > kMaxFileSize) {
    LOG_ERROR("Pairing file not saved: {} bytes, more than the {} bytes its load accepts", text.size(),
              kMaxFileBytes);
    refused_ = true;
    return false;
  }
  storable_ = records;
  if (text == last_saved_text_) return true;

  const std::string temp = temp_path();
  std::string error;
  if (!write_file(temp, text, error)) {
    LOG_ERROR("Error writing to file: {}", temp);
    // A half-written temporary file must not be mistaken for the newest pairings.
    struct stat info {};
    if (::lstat(temp.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(temp.c_str());
    return false;
  }
  LOG_INFO("Pairing file saved");

  bool complete = true;
  if (!write_backup(text, error)) {
    LOG_ERROR("Could not copy {} to {}: {}", temp, backup_path(), error);
    complete = false;
  }
  preserve_unreadable_file();
  if (!rename_file(temp, path_, error)) {
    LOG_ERROR("Could not rename {} to {}: {}", temp, path_, error);
    complete = false;
  }
  // Remembered only when every step held, so that the next save repairs a failed one.
  if (complete) last_saved_text_ = std::move(text);
  return complete;
}

std::string PairingStore::styled_text(const Records& records) {
  Json::Value array;
  for (const auto& [name, record] : records) {
    // The ids are removed from a copy, so the caller's records keep theirs. With no records the
    // value stays null, which load_file() accepts.
    Json::Value copy = record;
    remove_driver_ids(copy);
    array.append(std::move(copy));
  }
  return array.toStyledString();
}

void PairingStore::remove_driver_ids(Json::Value& record) {
  if (!record.isObject() || !record.isMember("drivers") || !record["drivers"].isArray()) {
    LOG_WARN("Couldn't find drivers section in config: {}", cut_for_log(to_masked_string(record, false)));
    return;
  }
  for (auto& driver : record["drivers"]) {
    if (!driver.isObject()) continue;
    driver.removeMember("local_id");
    driver.removeMember("remote_id");
  }
}
