/*
 * Checks the shared io_context by posting handlers to it and passing what they saw back through
 * promises. One test compares the threads that ran eight handlers, the other posts a handler after
 * one that throws. Waits are capped at five seconds, so a stopped loop fails the test instead of
 * hanging it.
 */
#include "utility/net/io_context.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string current_thread_name() {
  char name[32] = {};
  // "IOContextThread" has 15 characters, the longest name Linux allows, so 32 bytes hold it with
  // its terminator.
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(SharedIoContext, HandlersRunOnOneNamedThread) {
  std::vector<std::future<std::pair<std::thread::id, std::string>>> results;
  std::vector<std::thread> starters;
  std::vector<std::promise<std::pair<std::thread::id, std::string>>> promises(8);
  for (auto& p : promises) results.push_back(p.get_future());
  // First use from several threads at once initialises the context once.
  for (auto& p : promises)
    starters.emplace_back([&p] {
      boost::asio::post(net::shared_io_context(), [&p] {
        p.set_value({std::this_thread::get_id(), current_thread_name()});
      });
    });
  for (auto& t : starters) t.join();
  std::thread::id first{};
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto [id, name] = f.get();
    // A default id stands for no thread, so the first result sets the reference for the rest.
    if (first == std::thread::id{}) first = id;
    EXPECT_EQ(id, first);
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(name, "IOContextThread");
  }
}

TEST(SharedIoContext, ThrowingHandlerDoesNotStopTheLoop) {
  boost::asio::post(net::shared_io_context(), [] { throw std::runtime_error("handler fault"); });
  std::promise<void> later;
  boost::asio::post(net::shared_io_context(), [&later] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
