#include "utility/net/io_context.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <thread>

#include "utility/log.h"
#include "utility/utility.h"

namespace net {
namespace {

class SharedIoContext {
 public:
  SharedIoContext() : work_(boost::asio::make_work_guard(context_)), thread_(start()) {}

  ~SharedIoContext() {
    work_.reset();
    context_.stop();
    // Static destruction may happen on the I/O thread itself (a handler ending the process).
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
  }

  SharedIoContext(const SharedIoContext&) = delete;
  SharedIoContext& operator=(const SharedIoContext&) = delete;

  boost::asio::io_context& context() { return context_; }

 private:
  std::thread start() {
    // The library's logging state must outlive this object: created first, it is destroyed after
    // it, so handlers that log while the library unloads still find their logger.
    utility::logging::detail::logger();
    // Likewise OpenSSL: its exit-time clean-up must run after this thread released its state.
    OPENSSL_init_ssl(0, nullptr);
    return std::thread([this] { run(); });
  }

  void run() {
    set_thread_name("IOContextThread");
    run_handlers();
    // TLS exchanges leave per-thread state in OpenSSL; release it before the thread ends.
    OPENSSL_thread_stop();
  }

  void run_handlers() {
    // run() returns normally only when the context is stopped; an exception escaping a handler
    // would otherwise end the host process.
    for (;;) {
      try {
        context_.run();
        return;
      } catch (const std::exception& e) {
        LOG_ERROR("Exception in I/O completion handler: {}", e.what());
      } catch (...) {
        LOG_ERROR("Unknown exception in I/O completion handler");
      }
    }
  }

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;  // last: starts once the context and the guard exist
};

}  // namespace

boost::asio::io_context& shared_io_context() {
  static SharedIoContext shared;
  return shared.context();
}

}  // namespace net
