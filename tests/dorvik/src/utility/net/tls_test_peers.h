/*
 * Sets up the far end that client tests talk to. A test makes a CertDir when it needs TLS, hands
 * it to http_peer or ws_peer, and gets back a SimPeer whose constructor returns once the Python
 * process has announced its port. The free functions probe loopback ports, and LogCapture collects
 * log text for the whole process. The certificate folder goes away with its CertDir, so keep that
 * object alive while a peer may still read from it.
 */
#pragma once

// Test peers of the HTTP and websocket clients: certificates made at test time with the openssl
// command, and the Python servers of tests/sim started on an ephemeral loopback port.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/peer_process.h"
#include "utility/logging.h"

namespace ostrel_test {

// A temporary folder with the certificates of tests/sim/make_certs.sh; removed at the end.
class CertDir {
 public:
  CertDir() {
    // mkdtemp overwrites the six X characters in place, so pattern must be a writable string and
    // holds the real path only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-tls-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    const auto result = run_command({"sh", OSTREL_TEST_SIM_DIR "/make_certs.sh", path_});
    if (result.exit_code != 0) throw std::runtime_error("make_certs.sh failed: " + result.err);
  }
  ~CertDir() {
    // With an error_code, remove_all reports a failed deletion here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  CertDir(const CertDir&) = delete;
  CertDir& operator=(const CertDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
};

// A Python peer that prints "ready PORT" once it listens.
class SimPeer {
 public:
  SimPeer(const std::string& script, std::vector<std::string> args) {
    std::vector<std::string> argv{OSTREL_TEST_PYTHON, std::string(OSTREL_TEST_SIM_DIR) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<PeerProcess>(argv);
    const auto line = process_->wait_for_line("ready", std::chrono::seconds(10));
    if (!line) throw std::runtime_error(process_->describe() + " did not get ready");
    // For "ready 40123" the blank is at index 5, so the text from index 6, "40123", becomes the
    // port; stoi throws if no number follows.
    port_ = static_cast<uint16_t>(std::stoi(line->substr(line->find(' ') + 1)));
  }

  uint16_t port() const { return port_; }
  PeerProcess& process() { return *process_; }

 private:
  std::unique_ptr<PeerProcess> process_;
  uint16_t port_ = 0;
};

inline std::unique_ptr<SimPeer> http_peer(const std::string& mode, const CertDir* certs = nullptr,
                                          const std::string& cert = "server") {
  std::vector<std::string> args{"--mode", mode};
  // With certs null the script gets no certificate arguments at all, and the cert name is ignored.
  if (certs != nullptr) args.insert(args.end(), {"--certs", certs->path(), "--cert", cert});
  return std::make_unique<SimPeer>("http_peer.py", args);
}

inline std::unique_ptr<SimPeer> ws_peer(const std::string& mode, const CertDir& certs,
                                        const std::string& cert = "server") {
  return std::make_unique<SimPeer>(
      "ws_peer.py", std::vector<std::string>{"--mode", mode, "--certs", certs.path(), "--cert", cert});
}

// A loopback port nothing listens on (the kernel picks it; it is released again at once).
inline uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 in the zeroed address asks the kernel to choose, and getsockname reads the choice back.
  // The result stays 0 if either call fails.
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// Tries a real connect and closes it again, so on success the listener sees one short extra
// connection. Any failure counts as not accepting.
inline bool port_accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Every log line of the library, captured from the first use on (trace level).
class LogCapture {
 public:
  static LogCapture& instance() {
    // Built on the first call and kept until the program ends, so the this pointer in the
    // registered callback does not go stale between tests.
    static LogCapture capture;
    return capture;
  }
  std::string text() {
    // Callers get a copy made under the lock, since another thread may be appending a line
    // meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  LogCapture() {
    utility::logging::register_logger(
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          text_ += line + "\n";
        },
        [] {});
    utility::logging::set_log_level(utility::logging::LogLevel::TRACE);
  }
  std::mutex mutex_;
  std::string text_;
};

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace ostrel_test
