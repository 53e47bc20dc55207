// Crash safety of the pairings: a child process stores, updates and removes pairing records
// through the engine and is killed (SIGKILL) at random moments; after every kill a fresh engine
// must load either the set before the change that was under way or the set after it, never an
// empty, older or torn one. The ".backup" companion, read alone, is absent or such a set after
// every kill, and equal to the file once a load has run. Plain and encrypted pairing files.
//
// The child is this test binary again (CrashChild.Run, which does nothing unless the parent
// sets OSTREL_CRASH_CHILD), so it starts without the parent's threads.
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json_conv.h"
#include "support/bytes.h"
#include "ostrel.h"
#include "utility/logging.h"

namespace fs = std::filesystem;

namespace {

using ostrel_test::file_text;

// name -> generation: what a pairing set is compared by (the last-connected mark a store adds
// in a second save does not change it).
using Signature = std::map<std::string, int>;

constexpr int kBaseVehicles = 3;

// Kills per test. A sanitizer build pays for every exec of the child (about 170 ms each under
// AddressSanitizer), so there the plain build's 1000 shrink to a sample.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRounds = 200;
#else
constexpr int kRounds = 1000;
#endif

// Change k (k >= 1) on top of the set after change k - 1: add a vehicle, change it, remove it.
void apply_change(int k, Signature& set) {
  switch (k % 3) {
    case 1:
      set["v" + std::to_string(k)] = k;
      break;
    case 2:
      set["v" + std::to_string(k - 1)] = k;
      break;
    default:
      set.erase("v" + std::to_string(k - 2));
      break;
  }
}

Signature expected_after(int k) {
  Signature set;
  for (int i = 0; i < kBaseVehicles; ++i) set["base" + std::to_string(i)] = 0;
  for (int c = 1; c <= k; ++c) apply_change(c, set);
  return set;
}

std::string to_text(const Signature& set) {
  std::string text;
  for (const auto& [name, generation] : set) text += name + "=" + std::to_string(generation) + " ";
  return text;
}

Json::Value connect_response(const std::string& name, int generation) {
  Json::Value response(Json::objectValue);
  response["machine_name"] = name;
  response["generation"] = generation;
  // Some bulk, so that writes and copies take long enough to be cut.
  response["notes"] = std::string(1500 + (generation % 5) * 400, static_cast<char>('a' + generation % 26));
  Json::Value driver(Json::objectValue);
  driver["type"] = "Generic";
  driver["local_id"] = 1;
  driver["local_ip"] = "127.0.0.1";
  driver["remote_ip"] = "127.0.0.2";
  driver["encryption_key"] = "k3y-" + name;
  response["drivers"].append(driver);
  return response;
}

std::string engine_config(const std::string& file, bool encrypted) {
  Json::Value config(Json::objectValue);
  config["machine_name"] = "gcs";
  config["configuration_file"] = file;
  config["loglevel"] = "off";
  if (encrypted) {
    config["aes_encryption"] = true;
    config["encryption_key"] = "crash-test-key";
  }
  config["drivers"] = Json::Value(Json::arrayValue);
  return json::to_string(config, false);
}

class Engine : public Ostrel {
 public:
  ~Engine() override { stop(); }
};

void apply_change(int k, Engine& engine) {
  switch (k % 3) {
    case 1:
      engine.store_pairing_record(connect_response("v" + std::to_string(k), k));
      break;
    case 2: {
      Json::Value change(Json::objectValue);
      change["generation"] = k;
      engine.update_pairing_record("v" + std::to_string(k - 1), change, false);
      break;
    }
    default:
      engine.unpair("v" + std::to_string(k - 2));
      break;
  }
}

// The set a fresh engine loads from the file.
Signature load_signature(const std::string& file, bool encrypted, bool& init_ok) {
  Engine engine;
  init_ok = engine.init(engine_config(file, encrypted));
  Signature set;
  for (const auto& name : engine.get_paired_list()) {
    const Json::Value record = engine.get_paired_record(name);
    set[name] =
        record.isMember("generation") && record["generation"].isInt() ? record["generation"].asInt() : -1;
  }
  engine.stop();
  return set;
}

// The set that a fresh engine loads from one file alone (copied into a folder of its own).
Signature load_alone(const std::string& path, bool encrypted, const std::string& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directory(folder);
  const std::string copy = folder + "/pairing-ostrel.json";
  fs::copy_file(path, copy);
  bool init_ok = false;
  return load_signature(copy, encrypted, init_ok);
}

std::string scratch_root() {
  // tmpfs where there is one: a killed process leaves the page cache as it is, so it proves
  // the same, and the flushes of every save cost nothing there.
  return fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
}

void run_kill_rounds(bool encrypted, int rounds) {
  std::string pattern = scratch_root() + "/ostrel-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  const std::string file = dir + "/pairing-ostrel.json";
  utility::logging::set_log_level(utility::logging::LogLevel::OFF);

  {
    Engine engine;
    ASSERT_TRUE(engine.init(engine_config(file, encrypted)));
    for (int i = 0; i < kBaseVehicles; ++i)
      engine.store_pairing_record(connect_response("base" + std::to_string(i), 0));
    engine.stop();
  }

  std::mt19937 random(encrypted ? 2027 : 1989);
  int done = 0;  // the last change the loaded set includes
  int kills_during_change = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", changes done " + std::to_string(done));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Everything the child needs is built before the fork: between fork and exec only
    // async-signal-safe calls are allowed.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back("OSTREL_CRASH_CHILD=" + file);
    env_text.push_back("OSTREL_CRASH_FD=" + std::to_string(pipe_fds[1]));
    env_text.push_back("OSTREL_CRASH_FIRST=" + std::to_string(done + 1));
    env_text.push_back(std::string("OSTREL_CRASH_ENCRYPTED=") + (encrypted ? "1" : "0"));
    env_text.push_back("OSTREL_TEST_SHARED_NETNS=1");  // it opens no socket
    std::vector<char*> env;
    for (auto& text : env_text) env.push_back(text.data());
    env.push_back(nullptr);
    char arg0[] = "pairing_crash_test";
    char arg1[] = "--gtest_filter=CrashChild.Run";
    char* argv[] = {arg0, arg1, nullptr};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      ::execve("/proc/self/exe", argv, env.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // Wait for 0..3 finished changes (0: the kill may land in the child's start and load,
    // which saves too), then kill it a random moment later.
    int last = done;
    const int wanted = static_cast<int>(random() % 4);
    for (int seen = 0; seen < wanted; ++seen) {
      int k = 0;
      if (::read(pipe_fds[0], &k, sizeof k) != sizeof k) break;
      last = k;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2500));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (int k = 0; ::read(pipe_fds[0], &k, sizeof k) == sizeof k;) last = k;
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended before the kill (status " << status << ")";

    const Signature before = expected_after(last);
    const Signature after = expected_after(last + 1);
    // The backup is the last resort when the file is lost: at every moment it is absent or a
    // whole set, the one before the change or the one after it.
    const std::string backup = file + ".backup";
    if (fs::exists(backup)) {
      const Signature saved = load_alone(backup, encrypted, dir + "/alone");
      ASSERT_TRUE(saved == before || saved == after)
          << "the backup holds " << to_text(saved) << ", neither the set before change " << last + 1 << " ("
          << to_text(before) << ") nor after it (" << to_text(after) << ")";
    }

    bool init_ok = false;
    const Signature loaded = load_signature(file, encrypted, init_ok);
    ASSERT_TRUE(init_ok);
    // The load finished what the cut save left: the file and its backup hold the same set.
    ASSERT_EQ(file_text(backup), file_text(file)) << "the backup differs from the file after a load";
    if (loaded == after) {
      done = last + 1;
      ++kills_during_change;
    } else {
      ASSERT_EQ(to_text(loaded), to_text(before))
          << "neither the set before nor after change " << last + 1 << " (" << to_text(after) << ")";
      done = last;
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  utility::logging::set_log_level(utility::logging::LogLevel::INFO);
  // The kills must have reached the changes themselves, not only the gaps between them.
  EXPECT_GT(done, rounds / 2);
  ::testing::Test::RecordProperty("changes", done);
  ::testing::Test::RecordProperty("kills_after_change_written", kills_during_change);
}

}  // namespace

// The child's side: makes changes from OSTREL_CRASH_FIRST on, reporting each finished one,
// until it is killed.
TEST(CrashChild, Run) {
  const char* file = std::getenv("OSTREL_CRASH_CHILD");
  if (file == nullptr) GTEST_SKIP() << "only run as the child of the kill test";
  const int fd = std::atoi(std::getenv("OSTREL_CRASH_FD"));
  int k = std::atoi(std::getenv("OSTREL_CRASH_FIRST"));
  const bool encrypted = std::string(std::getenv("OSTREL_CRASH_ENCRYPTED")) == "1";
  utility::logging::set_log_level(utility::logging::LogLevel::OFF);
  Engine engine;
  if (!engine.init(engine_config(file, encrypted))) ::_exit(3);
  for (;; ++k) {
    apply_change(k, engine);
    if (::write(fd, &k, sizeof k) != sizeof k) ::_exit(4);
  }
}

TEST(PairingCrashTest, KilledAtRandomMomentsKeepsTheSetBeforeOrAfterEachChange) {
  run_kill_rounds(false, kRounds);
}

TEST(PairingCrashTest, KilledAtRandomMomentsKeepsTheEncryptedSetBeforeOrAfterEachChange) {
  run_kill_rounds(true, kRounds);
}
