// The pairing file: its text, the order in which the three files are tried, failures while saving, and
// what a crash in the middle of a save leaves behind.
#include "pairing_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "aes_cipher.h"
#include "json_conv.h"
#include "support/log_capture.h"
#include "utility/json_util.h"
#include "utility/logging.h"

namespace fs = std::filesystem;

namespace {

// A missing file and an empty one both give an empty string, so tests that must tell them apart
// ask fs::exists as well.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the file or cuts an existing one to nothing first. The directory must exist, and a
// failed write is not reported.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The key text is built from the name, for example "k3y-v1", so clear text can be searched for in
// an encrypted file. The generation tells one save of the same name from another.
Json::Value make_record(const std::string& name, int generation = 0, bool with_ids = true) {
  Json::Value record;
  record["machine_name"] = name;
  record["generation"] = generation;
  Json::Value driver;
  driver["type"] = "Generic";
  driver["local_ip"] = "127.0.0.1";
  driver["remote_ip"] = "127.0.0.2";
  driver["encryption_key"] = "k3y-" + name;
  if (with_ids) {
    driver["local_id"] = 1u;
    driver["remote_id"] = 7u;
  }
  // record["drivers"] does not exist yet; append turns the null value into an array with one
  // element.
  record["drivers"].append(driver);
  return record;
}

// The map key equals machine_name, and all records share one generation. A name given twice ends
// up as one record.
PairingStore::Records records_of(std::initializer_list<std::string> names, int generation = 0) {
  PairingStore::Records records;
  for (const auto& name : names) records[name] = make_record(name, generation);
  return records;
}

std::string json_read_name(const Json::Value& record) { return record["machine_name"].asString(); }

std::set<std::string> names_of(const PairingStore::Records& records) {
  std::set<std::string> names;
  for (const auto& [name, record] : records) names.insert(name);
  return names;
}

// Returns 0 when stat fails, so a missing file cannot pass for one with mode 0600. The mask drops
// the file type bits and keeps the permission and special bits.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

using LogCapture = ostrel_test::SpdlogCapture;

// Each test works in its own fresh directory. The companion files are path_ with ".temp",
// ".backup" or ".unreadable" appended, so removing the directory clears them too.
class PairingStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/pairing-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/pairing-ostrel.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  std::string path_;
  // With neither function set, the store writes and reads the styled text as it is.
  PairingStore::Codec plain_;
};

TEST_F(PairingStoreTest, StyledTextIsTheGoldenFormWithoutDriverIds) {
  PairingStore::Records records;
  Json::Value record;
  record["machine_name"] = "veh1";
  record["auto_connect"] = true;
  record["last_connected"] = true;
  Json::Value driver;
  driver["type"] = "Generic";
  driver["local_ip"] = "127.0.0.1";
  driver["remote_ip"] = "127.0.0.2";
  driver["local_id"] = 3u;
  driver["remote_id"] = 9u;
  record["drivers"].append(driver);
  records["veh1"] = record;
  Json::Value other;
  other["machine_name"] = "alpha";
  // An explicit empty array makes the member appear as "[]"; a member that was never set would be
  // missing from the text.
  other["drivers"] = Json::arrayValue;
  records["alpha"] = other;

  PairingStore store(path_);
  ASSERT_TRUE(store.save(records, plain_));
  // The order comes from sorting, not from insertion: veh1 was added first, yet alpha leads, and
  // the members of a record are in alphabetical order too. Tabs, the blank before each colon and
  // the final newline are part of the expected bytes.
  const std::string golden =
      "[\n"
      "\t{\n"
      "\t\t\"drivers\" : [],\n"
      "\t\t\"machine_name\" : \"alpha\"\n"
      "\t},\n"
      "\t{\n"
      "\t\t\"auto_connect\" : true,\n"
      "\t\t\"drivers\" : \n"
      "\t\t[\n"
      "\t\t\t{\n"
      "\t\t\t\t\"local_ip\" : \"127.0.0.1\",\n"
      "\t\t\t\t\"remote_ip\" : \"127.0.0.2\",\n"
      "\t\t\t\t\"type\" : \"Generic\"\n"
      "\t\t\t}\n"
      "\t\t],\n"
      "\t\t\"last_connected\" : true,\n"
      "\t\t\"machine_name\" : \"veh1\"\n"
      "\t}\n"
      "]\n";
  EXPECT_EQ(read_text(path_), golden);
  EXPECT_EQ(read_text(path_ + ".backup"), golden);
  EXPECT_FALSE(fs::exists(path_ + ".temp"));
  // The records in memory keep their ids; only the file drops them.
  EXPECT_TRUE(records["veh1"]["drivers"][0].isMember("local_id"));

  PairingStore::Records loaded;
  // A second store object proves that the records come from disk and not from anything the saving
  // object still holds.
  PairingStore reader(path_);
  ASSERT_TRUE(reader.load(loaded, plain_));
  EXPECT_EQ(names_of(loaded), (std::set<std::string>{"alpha", "veh1"}));
  EXPECT_FALSE(loaded["veh1"]["drivers"][0].isMember("local_id"));
  EXPECT_FALSE(loaded["veh1"]["drivers"][0].isMember("remote_id"));
}

// An empty set replaces an earlier record and is stored as the text "null", not as an empty file.
// Loading it succeeds with no records, whereas an empty temporary file is passed over in
// LoadOrderTable.
TEST_F(PairingStoreTest, NoRecordsIsNullAndLoadsAsNone) {
  PairingStore store(path_);
  PairingStore::Records none;
  ASSERT_TRUE(store.save(records_of({"veh1"}), plain_));
  ASSERT_TRUE(store.save(none, plain_));
  EXPECT_EQ(read_text(path_), "null\n");
  PairingStore::Records loaded;
  PairingStore reader(path_);
  EXPECT_TRUE(reader.load(loaded, plain_));
  EXPECT_TRUE(loaded.empty());
}

// The file holds a and b at generation 2, memory holds b and c at generation 1. After the load, a
// comes from the file, b is the file's generation 2, and c stays. The load also writes this union
// back, which a third store then reads.
TEST_F(PairingStoreTest, LoadKeepsRecordsTheFileLacksAndReplacesTheSameNames) {
  PairingStore store(path_);
  ASSERT_TRUE(store.save(records_of({"a", "b"}, 2), plain_));
  PairingStore::Records memory = records_of({"b", "c"}, 1);
  PairingStore reader(path_);
  ASSERT_TRUE(reader.load(memory, plain_));
  EXPECT_EQ(names_of(memory), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(memory["b"]["generation"].asInt(), 2);
  // The merged set is what the file holds now.
  PairingStore::Records again;
  PairingStore third(path_);
  ASSERT_TRUE(third.load(again, plain_));
  EXPECT_EQ(names_of(again), (std::set<std::string>{"a", "b", "c"}));
}

// One row per combination: which file is read, what each file holds afterwards.
TEST_F(PairingStoreTest, LoadOrderTable) {
  // The temporary file is present in each row, if only empty, so there is no MISSING value for it.
  // Three temp states, three main states and two backup states give the 18 rows below.
  enum class Temp { VALID, EMPTY, CORRUPT };
  enum class Main { VALID, MISSING, CORRUPT };
  enum class Backup { VALID, MISSING };
  // Each valid text holds one record named after its source, so the loaded name tells which file
  // was read.
  const std::string temp_text = PairingStore::styled_text(records_of({"from-temp"}));
  const std::string main_text = PairingStore::styled_text(records_of({"from-file"}));
  const std::string backup_text = PairingStore::styled_text(records_of({"from-backup"}));
  // The text breaks off inside a member name, as a cut write would leave it, and so cannot be
  // parsed. It carries a key to check that error messages do not quote the content.
  const std::string corrupt_text =
      "[\n\t{\n\t\t\"encryption_key\" : \"topsecret-in-corrupt\",\n\t\t\"machine_";

  struct Row {
    Temp temp;
    Main main;
    Backup backup;
    std::optional<std::string> loaded;  // name of the record read, none when the load fails
  };
  // The rule behind the rows: a valid temp wins over everything, then a valid main file, then the
  // backup. With a corrupt temp and a missing main file, for example, the backup is read; without
  // a backup the load fails.
  const Row rows[] = {
      {Temp::VALID, Main::VALID, Backup::VALID, "from-temp"},
      {Temp::VALID, Main::VALID, Backup::MISSING, "from-temp"},
      {Temp::VALID, Main::MISSING, Backup::VALID, "from-temp"},
      {Temp::VALID, Main::MISSING, Backup::MISSING, "from-temp"},
      {Temp::VALID, Main::CORRUPT, Backup::VALID, "from-temp"},
      {Temp::VALID, Main::CORRUPT, Backup::MISSING, "from-temp"},
      {Temp::EMPTY, Main::VALID, Backup::VALID, "from-file"},
      {Temp::EMPTY, Main::VALID, Backup::MISSING, "from-file"},
      {Temp::EMPTY, Main::MISSING, Backup::VALID, "from-backup"},
      {Temp::EMPTY, Main::MISSING, Backup::MISSING, std::nullopt},
      {Temp::EMPTY, Main::CORRUPT, Backup::VALID, "from-backup"},
      {Temp::EMPTY, Main::CORRUPT, Backup::MISSING, std::nullopt},
      {Temp::CORRUPT, Main::VALID, Backup::VALID, "from-file"},
      {Temp::CORRUPT, Main::VALID, Backup::MISSING, "from-file"},
      {Temp::CORRUPT, Main::MISSING, Backup::VALID, "from-backup"},
      {Temp::CORRUPT, Main::MISSING, Backup::MISSING, std::nullopt},
      {Temp::CORRUPT, Main::CORRUPT, Backup::VALID, "from-backup"},
      {Temp::CORRUPT, Main::CORRUPT, Backup::MISSING, std::nullopt},
  };
  int index = 0;
  for (const auto& row : rows) {
    // The number counts from 0, so "row 9" is the first row whose load must fail: empty temp, no
    // main file, no backup.
    SCOPED_TRACE("row " + std::to_string(index++));
    // Starting from an empty directory keeps files written or restored by one row from deciding
    // the next.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string temp_before = row.temp == Temp::VALID   ? temp_text
                                    : row.temp == Temp::EMPTY ? ""
                                                              : corrupt_text;
    write_text(path_ + ".temp", temp_before);
    if (row.main == Main::VALID) write_text(path_, main_text);
    if (row.main == Main::CORRUPT) write_text(path_, corrupt_text);
    if (row.backup == Backup::VALID) write_text(path_ + ".backup", backup_text);

    // The capture must exist before the load so that the messages of the load land in it.
    LogCapture capture;
    PairingStore store(path_);
    PairingStore::Records records;
    const bool ok = store.load(records, plain_);
    // The corrupt text holds a key: no line may show it.
    EXPECT_EQ(capture.text().find("topsecret-in-corrupt"), std::string::npos);

    if (!row.loaded) {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(records.empty());
      // Nothing is touched when nothing could be read.
      EXPECT_EQ(read_text(path_ + ".temp"), temp_before);
      EXPECT_EQ(fs::exists(path_), row.main != Main::MISSING);
      if (row.main == Main::CORRUPT) {
        EXPECT_EQ(read_text(path_), corrupt_text);
      }
      // The failing rows all start without a backup, so this checks that the load did not create
      // one.
      EXPECT_FALSE(fs::exists(path_ + ".backup"));
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(names_of(records), std::set<std::string>{*row.loaded});
    const std::string& expected_text = *row.loaded == "from-temp"   ? temp_text
                                       : *row.loaded == "from-file" ? main_text
                                                                    : backup_text;
    // Whichever source won, the main file ends up holding its text: a temp or a backup has been
    // put in its place, and a valid main file is unchanged.
    EXPECT_EQ(read_text(path_), expected_text);
    if (*row.loaded == "from-file") {
      // Read as it is: the other files stay as they were.
      EXPECT_EQ(read_text(path_ + ".temp"), temp_before);
      // A missing backup is not made up for by a load from a valid main file.
      EXPECT_EQ(fs::exists(path_ + ".backup"), row.backup == Backup::VALID);
    } else {
      // The interrupted save was finished, or the backup restored: file and backup agree.
      EXPECT_FALSE(fs::exists(path_ + ".temp"));
      EXPECT_EQ(read_text(path_ + ".backup"), expected_text);
    }
    // A corrupt main file that had to be replaced is kept aside once.
    const bool kept = *row.loaded == "from-backup" && row.main == Main::CORRUPT;
    // True in rows 10 and 16. Rows 4 and 5 also replace a corrupt main file, but from a complete
    // temp, and there no copy is expected.
    EXPECT_EQ(fs::exists(path_ + ".unreadable"), kept);
    if (kept) {
      EXPECT_EQ(read_text(path_ + ".unreadable"), corrupt_text);
      // The copy may still contain keys, so it must be as private as the pairing file itself.
      EXPECT_EQ(mode_of(path_ + ".unreadable"), 0600u);
    }
  }
}

// A first start finds no file at all: an info line, not an error. A file that is there but cannot
// be read, decrypted or parsed stays an error.
TEST_F(PairingStoreTest, NoFileYetIsInfoAndAnUnreadableFileAnError) {
  const PairingStore::Codec undecryptable{[](const std::string& text) { return text; },
                                          [](const std::string&) { return std::string(); }};
  const std::string valid = PairingStore::styled_text(records_of({"veh1"}));
  struct Row {
    const char* name;
    std::function<void()> prepare;
    const PairingStore::Codec& codec;
    const char* line;  // the line of the failed load: the last read's reason and the path
    bool error;
  };
  const Row rows[] = {
      {"none of the three", [] {}, plain_, "No pairing file yet: ", false},
      {"a directory in the file's place", [&] { fs::create_directory(path_); }, plain_, "Error reading file: ",
       true},
      {"no JSON",
       [&] {
         write_text(path_, "not json");
         write_text(path_ + ".backup", "not json");
       },
       plain_, "Failed to parse file: ", true},
      {"written under another key",
       [&] {
         write_text(path_, valid);
         write_text(path_ + ".backup", valid);
       },
       undecryptable, "Failed to decrypt file: ", true},
      {"only a backup that cannot be read", [&] { write_text(path_ + ".backup", "not json"); }, plain_,
       "Failed to parse file: ", true},
      {"only an empty temporary file", [&] { write_text(path_ + ".temp", ""); }, plain_, "Error reading file: ",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    row.prepare();
    LogCapture capture;
    PairingStore store(path_);
    PairingStore::Records records;
    EXPECT_FALSE(store.load(records, row.codec));
    EXPECT_TRUE(capture.contains(row.line + path_)) << capture.text();
    EXPECT_EQ(capture.contains("[error]"), row.error) << capture.text();
    EXPECT_EQ(capture.contains("No pairing file yet"), !row.error) << capture.text();
    EXPECT_EQ(capture.contains("[info]"), !row.error) << capture.text();
  }
}

TEST_F(PairingStoreTest, UnreadableFileIsKeptBeforeTheFirstSaveReplacesIt) {
  struct Row {
    const char* what;
    std::string text;
  };
  const Row rows[] = {{"not JSON", "not json at all"},
                      {"over the size cap", std::string(PairingStore::kMaxFileBytes + 1, ' ')}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_text(path_, row.text);
    PairingStore store(path_);
    PairingStore::Records records;
    EXPECT_FALSE(store.load(records, plain_));
    EXPECT_FALSE(fs::exists(path_ + ".unreadable"));
    ASSERT_TRUE(store.save(records_of({"veh1"}), plain_));
    EXPECT_TRUE(read_text(path_ + ".unreadable") == row.text);
    EXPECT_EQ(mode_of(path_ + ".unreadable"), 0600u);
    // Once: a second save does not copy the now readable file over it.
    ASSERT_TRUE(store.save(records_of({"veh1", "veh2"}), plain_));
    EXPECT_TRUE(read_text(path_ + ".unreadable") == row.text);
  }
}

// A set of records whose file its own load would refuse is never written: the file and its
// backup keep the last set, and that set is what the caller may go back to.
TEST_F(PairingStoreTest, ASetItsLoadWouldRefuseIsNeverWritten) {
  // A record whose member nests so that the file (array, record, member) is that deep.
  auto nested_record = [](std::size_t file_depth) {
    Json::Value record = make_record("deep");
    Json::Value deep(Json::arrayValue);
    for (std::size_t level = 3; level < file_depth; ++level) {
      Json::Value outer(Json::arrayValue);
      outer.append(std::move(deep));
      deep = std::move(outer);
    }
    record["deep"] = std::move(deep);
    return record;
  };
  struct Row {
    const char* what;
    Json::Value record;
    bool stored;
  };
  Json::Value large = make_record("large");
  large["blob"] = std::string(PairingStore::kMaxFileBytes, 'x');
  const Row rows[] = {
      {"as deep as the reader accepts", nested_record(kJsonNestingLimit), true},
      {"one level deeper", nested_record(kJsonNestingLimit + 1), false},
      {"over the size cap", large, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    PairingStore store(path_);
    const auto before = records_of({"veh1", "veh2"});
    ASSERT_TRUE(store.save(before, plain_));
    const std::string file = read_text(path_);

    auto records = before;
    records[json_read_name(row.record)] = row.record;
    LogCapture capture;
    EXPECT_EQ(store.save(records, plain_), row.stored);
    EXPECT_EQ(store.last_save_refused(), !row.stored);
    PairingStore reader(path_);
    PairingStore::Records loaded;
    ASSERT_TRUE(reader.load(loaded, plain_));
    if (row.stored) {
      EXPECT_EQ(names_of(loaded), names_of(records));
      EXPECT_EQ(loaded.at("deep")["deep"], row.record["deep"]);
      continue;
    }
    EXPECT_TRUE(capture.contains("[error]") && capture.contains("Pairing file not saved"))
        << capture.text().substr(0, 300);
    EXPECT_EQ(read_text(path_), file);
    EXPECT_EQ(read_text(path_ + ".backup"), file);
    EXPECT_FALSE(fs::exists(path_ + ".temp"));
    EXPECT_EQ(names_of(loaded), names_of(before));
    ASSERT_TRUE(store.last_storable().has_value());
    EXPECT_EQ(*store.last_storable(), before);
  }
}

TEST_F(PairingStoreTest, UnchangedTextIsNotWrittenAgain) {
  PairingStore store(path_);
  ASSERT_TRUE(store.save(records_of({"veh1"}), plain_));
  // Removing the backup turns it into a probe: a real write would bring it back.
  fs::remove(path_ + ".backup");
  // Equal text is enough to skip the write, even though a companion file is missing. Callers
  // cannot rely on a repeated save to restore the backup.
  ASSERT_TRUE(store.save(records_of({"veh1"}), plain_));
  // No new write: neither a backup nor a temporary file appears.
  EXPECT_FALSE(fs::exists(path_ + ".backup"));
  EXPECT_FALSE(fs::exists(path_ + ".temp"));

  // A text just read counts as written too.
  PairingStore reader(path_);
  PairingStore::Records records;
  ASSERT_TRUE(reader.load(records, plain_));
  EXPECT_FALSE(fs::exists(path_ + ".backup"));
  EXPECT_FALSE(fs::exists(path_ + ".temp"));
}

// With the process mask at 0, nothing but the store itself can narrow the modes. Both files exist
// beforehand with wider modes, 0644 and 0666, which the save must not carry over. The mask applies
// to the whole process, hence the reset at the end.
TEST_F(PairingStoreTest, FilesAreOwnerOnly) {
  ::umask(0);
  write_text(path_, PairingStore::styled_text(records_of({"old"})));
  ::chmod(path_.c_str(), 0644);
  write_text(path_ + ".backup", "");
  ::chmod((path_ + ".backup").c_str(), 0666);
  PairingStore store(path_);
  ASSERT_TRUE(store.save(records_of({"veh1"}), plain_));
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(mode_of(path_ + ".backup"), 0600u);
  ::umask(022);
}

// A directory in place of a companion makes opening it for writing fail, even for root, whom file
// permissions would not stop.
TEST_F(PairingStoreTest, InjectedFailuresKeepAValidFileAndTheNextSaveWrites) {
  struct Row {
    const char* blocked;  // companion replaced by a directory
    bool file_updated;    // the pairing file already holds the new records
  };
  // The rows show the order of a save: temp first, then the main file, then the backup. A blocked
  // temp leaves the old records in place; a blocked backup is met after the main file has already
  // changed.
  const Row rows[] = {{".temp", false}, {".backup", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.blocked);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    PairingStore store(path_);
    const auto old_records = records_of({"old"});
    const auto new_records = records_of({"new"});
    ASSERT_TRUE(store.save(old_records, plain_));
    const std::string blocked = path_ + row.blocked;
    // In the ".temp" row there is nothing to remove, which is no error; in the ".backup" row this
    // deletes the backup of the first save.
    fs::remove(blocked);
    fs::create_directory(blocked);

    // A false result therefore does not mean that the pairing file is unchanged.
    EXPECT_FALSE(store.save(new_records, plain_));
    const std::string expected = PairingStore::styled_text(row.file_updated ? new_records : old_records);
    EXPECT_EQ(read_text(path_), expected);
    PairingStore::Records loaded;
    // The obstacle is still there, so the load must also cope with a directory under a companion's
    // name.
    PairingStore reader(path_);
    ASSERT_TRUE(reader.load(loaded, plain_));
    EXPECT_EQ(names_of(loaded), names_of(row.file_updated ? new_records : old_records));

    // Once the obstacle is gone, the same records are written completely.
    fs::remove_all(blocked);
    // In the ".backup" row the main file already holds this text. The failed save must not count
    // as written, or this call would be skipped and the backup would stay missing.
    EXPECT_TRUE(store.save(new_records, plain_));
    EXPECT_EQ(read_text(path_), PairingStore::styled_text(new_records));
    EXPECT_EQ(read_text(path_ + ".backup"), PairingStore::styled_text(new_records));
    EXPECT_FALSE(fs::exists(path_ + ".temp"));
  }
}

TEST_F(PairingStoreTest, FailedEncryptionWritesNothing) {
  PairingStore store(path_);
  ASSERT_TRUE(store.save(records_of({"old"}), plain_));
  // An empty result from the first function, the encrypting one, signals failure. Storing it would
  // replace the old pairings with an empty file.
  PairingStore::Codec failing{[](const std::string&) { return std::string(); }, {}};
  EXPECT_FALSE(store.save(records_of({"new"}), failing));
  EXPECT_EQ(read_text(path_), PairingStore::styled_text(records_of({"old"})));
  EXPECT_FALSE(fs::exists(path_ + ".temp"));
}

// Both lambdas hold a reference, so the cipher must outlive the codec and any store call that uses
// it.
PairingStore::Codec cipher_codec(AesCipher& cipher) {
  return {
      [&cipher](const std::string& text) { return cipher.encrypt(text); },
      [&cipher](const std::string& text) { return cipher.decrypt(text, AesCipher::kPairingFileTextLimit); }};
}

// Comparing the file with a second encrypt call works because the same key and text must give the
// same bytes here.
TEST_F(PairingStoreTest, EncryptedFileIsTheCipherFormOfTheStyledText) {
  AesCipher cipher;
  cipher.set_key("golden key");
  PairingStore store(path_);
  const auto records = records_of({"veh1", "veh2"});
  ASSERT_TRUE(store.save(records, cipher_codec(cipher)));
  const std::string golden = PairingStore::styled_text(records);
  // Byte for byte the link's text form of the styled text: what the vehicle side's tools read.
  EXPECT_EQ(read_text(path_), cipher.encrypt(golden));
  EXPECT_EQ(cipher.decrypt(read_text(path_), AesCipher::kPairingFileTextLimit), golden);
  EXPECT_EQ(read_text(path_ + ".backup"), read_text(path_));
}

TEST_F(PairingStoreTest, FiveEncryptedRecordsSurviveARestart) {
  PairingStore::Records records = records_of({"v1", "v2", "v3", "v4", "v5"}, 4);
  {
    // The block ends the first cipher and store before the load, so what is read later can come
    // from the files alone.
    AesCipher cipher;
    cipher.set_key("pairing key text");
    PairingStore store(path_);
    ASSERT_TRUE(store.save(records, cipher_codec(cipher)));
  }
  const std::string stored = read_text(path_);
  // One line of Base64, equal in file and backup, without any clear text.
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  EXPECT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(read_text(path_ + ".backup"), stored);
  EXPECT_EQ(stored.find("k3y-"), std::string::npos);

  AesCipher cipher;
  cipher.set_key("pairing key text");
  PairingStore restarted(path_);
  PairingStore::Records loaded;
  ASSERT_TRUE(restarted.load(loaded, cipher_codec(cipher)));
  ASSERT_EQ(loaded.size(), 5u);
  // The pair is copied, so dropping the ids leaves the original set alone. Without this step the
  // comparison would fail, as saved records have no driver ids.
  for (auto [name, record] : records) {
    PairingStore::remove_driver_ids(record);
    EXPECT_EQ(loaded[name], record) << name;
  }
  EXPECT_EQ(read_text(path_), stored);  // unchanged text, not written again

  // Under another key the file does not read, and the plain reader refuses it too.
  AesCipher other;
  other.set_key("another key text");
  PairingStore wrong(path_);
  PairingStore::Records none;
  EXPECT_FALSE(wrong.load(none, cipher_codec(other)));
  EXPECT_FALSE(wrong.load(none, plain_));
  EXPECT_TRUE(none.empty());
}

// A child saves ever newer generations of five records; it is killed at a random moment, and the
// set loaded afterwards must be complete and no older than the last save the child finished.
void run_crash_rounds(const std::string& path, bool encrypted, int rounds) {
  std::mt19937 random(12345);
  int generation = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int start = generation + 1;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      utility::logging::set_log_level(utility::logging::LogLevel::OFF);
      AesCipher cipher;
      cipher.set_key("crash key");
      PairingStore::Codec codec = encrypted ? cipher_codec(cipher) : PairingStore::Codec{};
      PairingStore store(path);
      for (int g = start;; ++g) {
        PairingStore::Records records;
        for (int i = 0; i < 5; ++i) {
          Json::Value record = make_record("veh" + std::to_string(i), g);
          // Some bulk, so that writes and copies take long enough to be cut.
          record["notes"] = std::string(2000 + (g % 7) * 300, static_cast<char>('a' + g % 26));
          records[record["machine_name"].asString()] = record;
        }
        if (store.save(records, codec)) {
          if (::write(pipe_fds[1], &g, sizeof g) != sizeof g) ::_exit(1);
        }
      }
    }
    ::close(pipe_fds[1]);
    // Let it finish a few saves first, then kill it at some point inside the next ones.
    int last = generation;
    const int wanted = 1 + static_cast<int>(random() % 3);
    for (int seen = 0; seen < wanted;) {
      int g = 0;
      const ssize_t n = ::read(pipe_fds[0], &g, sizeof g);
      if (n != sizeof g) break;
      last = g;
      ++seen;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int g = 0; ::read(pipe_fds[0], &g, sizeof g) == sizeof g;) last = g;
    ::close(pipe_fds[0]);

    AesCipher cipher;
    cipher.set_key("crash key");
    PairingStore::Codec codec = encrypted ? cipher_codec(cipher) : PairingStore::Codec{};
    PairingStore store(path);
    PairingStore::Records loaded;
    ASSERT_TRUE(store.load(loaded, codec));
    ASSERT_EQ(loaded.size(), 5u);
    const int loaded_generation = loaded.begin()->second["generation"].asInt();
    for (const auto& [name, record] : loaded)
      ASSERT_EQ(record["generation"].asInt(), loaded_generation) << name;
    // The last completed save or the one that was cut, never an older one.
    ASSERT_GE(loaded_generation, last);
    ASSERT_LE(loaded_generation, last + 1);
    generation = loaded_generation;
  }
}

TEST_F(PairingStoreTest, KilledInTheMiddleOfSavesAlwaysLeavesACompleteSet) {
  utility::logging::set_log_level(utility::logging::LogLevel::WARNING);
  run_crash_rounds(path_, false, 150);
  utility::logging::set_log_level(utility::logging::LogLevel::INFO);
}

TEST_F(PairingStoreTest, KilledInTheMiddleOfEncryptedSavesAlwaysLeavesACompleteSet) {
  utility::logging::set_log_level(utility::logging::LogLevel::WARNING);
  run_crash_rounds(path_, true, 100);
  utility::logging::set_log_level(utility::logging::LogLevel::INFO);
}

}  // namespace
