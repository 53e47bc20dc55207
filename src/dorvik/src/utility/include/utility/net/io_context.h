#pragma once

// The one I/O context of the process. Its thread, "IOContextThread", completes every asynchronous
// network operation of the library (socket receives, HTTP exchanges, websocket steps), one handler
// at a time. Handlers must never block: they only hand results to waiting callers.

#include <boost/asio/io_context.hpp>

namespace net {

// Started on first use (thread-safe); throws std::system_error when the thread cannot be started.
// Stopped and joined when the library is unloaded. A handler that throws is logged and the loop
// goes on, so one faulty completion cannot stop every other network operation.
boost::asio::io_context& shared_io_context();

}  // namespace net
