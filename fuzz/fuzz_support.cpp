/*
 * Sets up the surroundings the fuzz targets run in: network, scratch files and logging. The
 * network step belongs in a target's initializer, before other threads start, because unshare
 * moves just the calling thread and later threads inherit its namespace. The scratch folder and
 * the logger are set up on first use and then kept for the whole process, so calling for them on
 * every input is cheap.
 */
#include "fuzz_support.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "utility/logging.h"

namespace fuzz_support {

void enter_private_netns() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "fuzz: cannot enter a private network namespace (%s); run as root\n",
                 std::strerror(errno));
    std::abort();
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A new namespace starts with lo down; the socket serves only as a handle for the ioctl calls.
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    // Adds to the flags just read, since SIOCSIFFLAGS replaces the whole set.
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (fd >= 0) ::close(fd);
  if (!ok) {
    std::fprintf(stderr, "fuzz: cannot bring up lo in the private namespace\n");
    std::abort();
  }
}

namespace {
struct ScratchDir {
  std::string path;
  ScratchDir() {
    // tmpfs where there is one: the pairing store flushes every write.
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "ostrel-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("fuzz: mkdtemp");
      std::abort();
    }
    // mkdtemp has replaced the XXXXXX in place, so pattern now holds the real name.
    path = pattern;
  }
  ~ScratchDir() {
    // With an error_code, remove_all reports failure without throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};
}  // namespace

const std::string& scratch_dir() {
  static ScratchDir dir;
  return dir.path;
}

void quiet_logging() {
  static const bool done = [] {
    const bool print = std::getenv("OSTREL_FUZZ_LOG") != nullptr;
    utility::logging::register_logger(
        [print](const std::string& line) {
          // Ends each line with exactly one added newline if it has none: "a" gains one, "a\n"
          // does not.
          if (print) std::cerr << line << (line.empty() || line.back() != '\n' ? "\n" : "");
        },
        [] {});
    utility::logging::set_log_level(utility::logging::LogLevel::TRACE);
    return true;
  }();
  (void)done;
}

bool write_file(const std::string& path, const uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

}  // namespace fuzz_support
