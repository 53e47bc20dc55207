// ostrel-host: the smallest real host of the library.
//
//   ostrel-host CONFIG.json
//
// Initialises an ostrel::Client from the configuration file, prints every callback as one JSON
// line on stdout, and reads one command a line on stdin (see usage()). Every command is
// answered with one {"event":"reply",...} line. Stops cleanly on "quit", at the end of input, and
// on SIGINT or SIGTERM.

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/ostrel_client.h>
#include <ostrel/utility/logging.h>

namespace {

// Replies from the command loop and events from the client's callbacks meet in emit, where
// output_mutex keeps their lines from mixing on stdout. main blocks the stop signals, starts a
// thread that waits for them, registers the callbacks and then initialises the client. After that
// CommandReader hands input lines to run_command, which splits them, calls the client and emits
// the reply; exceptions that escape it become error replies in main. A signal arrives as a byte in
// a pipe, so once the client has started, quit, end of input and signals share one way out: stop
// the client, destroy it, then join the signal thread.
std::mutex output_mutex;

// One line of compact JSON.
std::string to_line(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["commentStyle"] = "None";
  // An empty indentation makes the writer leave out line breaks, and breaks inside strings are
  // escaped, so one value always fills exactly one output line.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// The document, or nothing when the text is not JSON.
std::optional<Json::Value> parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  try {
    // Parser messages are dropped; callers learn only that parsing failed. The text "null" still
    // succeeds and yields a null value, which is different from nullopt, so callers that need an
    // array or object must check the type themselves.
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // nesting too deep
  }
  return value;
}

void emit_text(const std::string& text) {
  std::lock_guard<std::mutex> lock(output_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void emit(const Json::Value& line) { emit_text(to_line(line)); }

// True when the text is one strict JSON document on one line, fit to be printed as it is.
bool is_one_line_of_json(const std::string& text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value ignored;
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &ignored, &errors);
  } catch (const std::exception&) {
    return false;  // nesting too deep
  }
}

// An empty vector gives an empty JSON array, not null, because the value is created as an array.
Json::Value list_of(const std::vector<std::string>& names) {
  Json::Value list(Json::arrayValue);
  for (const auto& name : names) list.append(name);
  return list;
}

Json::Value event(const char* name) {
  Json::Value line(Json::objectValue);
  line["event"] = name;
  return line;
}

const char* usage() {
  return "commands: pair_to NAME | unpair_from NAME | connect_to NAME | stop_connecting [NAME] |\n"
         "  disconnect_from NAME | enter_pairing_mode | stop_pairing | reconfigure JSON [ground_only] |\n"
         "  paired | connected | pairing | drivers | best_download NAME | best_streaming NAME [DRIVER_ID] |\n"
         "  mavlink_endpoints NAME | connected_drivers NAME | vehicle_settings NAME |\n"
         "  set_vehicle_settings NAME JSON | quit";
}

// Splits "word rest" at the first blank.
std::pair<std::string, std::string> split_first(const std::string& text) {
  // For "best_streaming  a 3" start is 0, end is 14 and rest is 16, giving "best_streaming" and "a
  // 3". Blanks inside the second part are kept, which lets JSON arguments contain spaces. Blank
  // input gives two empty strings.
  const auto start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return {"", ""};
  const auto end = text.find_first_of(" \t", start);
  if (end == std::string::npos) return {text.substr(start), ""};
  const auto rest = text.find_first_not_of(" \t", end);
  return {text.substr(start, end - start), rest == std::string::npos ? "" : text.substr(rest)};
}

// Accepts decimal digits alone: a sign, a blank or an empty text gives nullopt. Leading zeros are
// allowed within the ten characters, so "007" gives 7.
std::optional<unsigned> parse_id(const std::string& text) {
  // Ten digits are enough for the largest 32-bit value, 4294967295. The limit also keeps the sum
  // below from overflowing where unsigned long has 64 bits.
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  // Ten digits can still exceed 32 bits: 4294967296 is refused here instead of being cut down to 0
  // by the cast.
  if (value > 0xffffffffUL) return std::nullopt;
  return static_cast<unsigned>(value);
}

// The drivers with their id, name, type and whether their link is up.
Json::Value driver_list(ostrel::Client& client) {
  Json::Value drivers(Json::arrayValue);
  const auto configurations = parse(client.data_links().get_all_configurations());
  // Unreadable configurations give an empty list, so the caller always gets an array.
  if (!configurations || !configurations->isArray()) return drivers;
  for (const auto& entry : *configurations) {
    // The entry is const, so looking up a missing member gives null instead of adding it. Entries
    // without an unsigned local_id are skipped, since the id is needed for the queries below.
    if (!entry.isObject() || !entry["local_id"].isUInt()) continue;
    const unsigned id = entry["local_id"].asUInt();
    Json::Value item(Json::objectValue);
    item["id"] = id;
    item["type"] = entry["type"].isString() ? entry["type"].asString() : "";
    // The configurations are a snapshot, so a driver may be gone by the time it is queried. Its
    // item stays in the list, and it may already carry a name if the second query is the one that
    // throws.
    try {
      item["name"] = client.data_links().name(id);
      item["connected"] = client.data_links().is_connected(id);
    } catch (const std::exception&) {
      item["removed"] = true;  // removed meanwhile
    }
    drivers.append(item);
  }
  return drivers;
}

// Runs one command line; false on quit.
bool run_command(ostrel::Client& client, const std::string& line) {
  // The line is split twice: rest is everything after the command, while first and second divide
  // rest again. Commands with one JSON argument use rest; those with a name before it use first
  // and second.
  const auto [command, rest] = split_first(line);
  if (command.empty()) return true;
  Json::Value reply = event("reply");
  reply["command"] = command;
  const auto [first, second] = split_first(rest);
  // On a missing name this puts the error in the reply and returns false. The branch then does
  // nothing more, and the shared emit at the end sends the reply.
  auto need_name = [&]() {
    if (first.empty()) {
      reply["error"] = "a vehicle name is needed";
      return false;
    }
    return true;
  };

  // This branch emits its own reply because it returns before the shared emit; main then prints
  // the stopped event after it.
  if (command == "quit") {
    reply["ok"] = true;
    emit(reply);
    return false;
  } else if (command == "pair_to") {
    // The comma joins both steps under the one if, so ok is set only after the call returns. It
    // says that the call did not throw, not that pairing has finished; the outcome is left to the
    // callbacks.
    if (need_name()) client.pair_to(first, false), reply["ok"] = true;
  } else if (command == "unpair_from") {
    if (need_name()) client.unpair_from(first), reply["ok"] = true;
  } else if (command == "connect_to") {
    if (need_name()) client.connect_to(first), reply["ok"] = true;
  } else if (command == "stop_connecting") {
    // The name is optional here, so an empty string is passed on when none was given.
    client.stop_connecting(first);
    reply["ok"] = true;
  } else if (command == "disconnect_from") {
    if (need_name()) client.disconnect_from(first), reply["ok"] = true;
  } else if (command == "enter_pairing_mode") {
    client.enter_pairing_mode();
    reply["ok"] = true;
  } else if (command == "stop_pairing") {
    client.stop_pairing();
    reply["ok"] = true;
  } else if (command == "reconfigure") {
    // The settings are the JSON text; a trailing word "ground_only" asks for the ground side only.
    std::string settings = rest;
    bool ground_only = false;
    const std::string flag = "ground_only";
    // Trailing blanks are ignored when looking for the flag. For "{} ground_only" last is 13, so
    // the flag starts at 14 - 11 = 3 and erasing from there leaves "{} ". The length check keeps
    // the subtraction from wrapping around on short input.
    const auto last = settings.find_last_not_of(" \t");
    if (last != std::string::npos && last + 1 >= flag.size() &&
        settings.compare(last + 1 - flag.size(), flag.size(), flag) == 0) {
      ground_only = true;
      settings.erase(last + 1 - flag.size());
    }
    reply["ground_only"] = ground_only;
    reply["ok"] = client.reconfigure(settings, ground_only);
  } else if (command == "paired") {
    reply["list"] = list_of(client.get_paired_list());
  } else if (command == "connected") {
    reply["list"] = list_of(client.get_connected_list());
  } else if (command == "pairing") {
    reply["list"] = list_of(client.get_pairing_list());
  } else if (command == "drivers") {
    reply["drivers"] = driver_list(client);
  } else if (command == "best_download") {
    if (need_name()) {
      int bandwidth = 0;
      reply["name"] = first;
      // The call fills bandwidth through the pointer, so the value is copied into the reply in a
      // later statement.
      reply["ip"] = client.get_best_ip_for_download(first, &bandwidth);
      reply["bandwidth"] = bandwidth;
    }
  } else if (command == "best_streaming") {
    if (need_name()) {
      // Empty means that no driver was named, which is kept apart from driver id 0.
      std::optional<unsigned> driver_id;
      if (!second.empty()) {
        driver_id = parse_id(second);
        if (!driver_id) {
          reply["error"] = "the driver id must be a number";
          // Answers and returns at once, so the client is not asked with a bad id and the shared
          // emit does not send a second reply.
          emit(reply);
          return true;
        }
      }
      int jitter_buffer = 0;
      std::string network_interface;
      reply["name"] = first;
      reply["ip"] = client.get_best_ip_for_streaming(first, driver_id, jitter_buffer, network_interface);
      // A null driver_id in the reply shows that the optional is empty after the call.
      reply["driver_id"] = driver_id ? Json::Value(*driver_id) : Json::Value();
      reply["jitter_buffer"] = jitter_buffer;
      reply["interface"] = network_interface;
    }
  } else if (command == "mavlink_endpoints") {
    if (need_name())
      reply["name"] = first, reply["list"] = list_of(client.get_active_mavlink_endpoints(first));
  } else if (command == "connected_drivers") {
    if (need_name()) {
      Json::Value ids(Json::arrayValue);
      for (unsigned id : client.get_connected_drivers(first)) ids.append(id);
      reply["name"] = first;
      reply["list"] = ids;
    }
  } else if (command == "vehicle_settings") {
    if (need_name()) {
      reply["name"] = first;
      // Caught here to give a plain message; other exceptions go up to main, which answers with
      // their own text.
      try {
        const auto settings = parse(client.get_vehicle_connection_settings(first));
        // Settings that do not parse are reported as null.
        reply["settings"] = settings ? *settings : Json::Value();
      } catch (const std::out_of_range&) {
        reply["error"] = "vehicle not paired";
      }
    }
  } else if (command == "set_vehicle_settings") {
    if (need_name())
      reply["name"] = first, reply["ok"] = client.set_vehicle_connection_settings(first, second);
  } else {
    reply["error"] = "unknown command";
    reply["usage"] = usage();
  }
  emit(reply);
  return true;
}

void register_callbacks(ostrel::Client& client) {
  client.register_status_callback([](ConnectionStatus status) {
    Json::Value line = event("status");
    line["status"] = status.status;
    line["name"] = status.name;
    emit(line);
  });
  client.register_telemetry_callback([](const unsigned& driver, const std::string& data) {
    Json::Value line = event("telemetry");
    line["driver"] = driver;
    if (is_one_line_of_json(data)) {
      // The library's own text, numbers as it wrote them: jsoncpp's writer would print the radio's
      // 72.2 as 72.200000000000003.
      std::string text = to_line(line);
      text.pop_back();  // the closing brace
      emit_text(text + ",\"data\":" + data + "}");
      return;
    }
    const auto parsed = parse(data);
    line["data"] = parsed ? *parsed : Json::Value(data);
    emit(line);
  });
  // The list callbacks read the current list: each runs with only its own mutex held, which the
  // list queries do not take.
  client.register_paired_list_changed_callback([&client]() {
    Json::Value line = event("paired_list_changed");
    line["list"] = list_of(client.get_paired_list());
    emit(line);
  });
  client.register_connected_callback([](const std::string& vehicle) {
    Json::Value line = event("connected");
    line["name"] = vehicle;
    emit(line);
  });
  client.register_connected_list_changed_callback([&client]() {
    Json::Value line = event("connected_list_changed");
    line["list"] = list_of(client.get_connected_list());
    emit(line);
  });
  client.register_pairing_list_changed_callback([&client]() {
    Json::Value line = event("pairing_list_changed");
    line["list"] = list_of(client.get_pairing_list());
    emit(line);
  });
}

// Reads lines from stdin until end of input or until the signal pipe becomes readable.
class CommandReader {
 public:
  // Borrows the descriptor; main opens and closes it.
  explicit CommandReader(int stop_fd) : stop_fd(stop_fd) {}

  // False at end of input or on a stop signal.
  bool next(std::string& line) {
    for (;;) {
      // Lines already buffered are returned before polling again. One read can bring in several
      // commands, and poll would not report bytes that have left the kernel.
      const auto newline = buffer.find('\n');
      if (newline != std::string::npos) {
        line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      // A last line without a newline still counts as a command. It empties the buffer, so the
      // following call returns false.
      if (eof) {
        if (buffer.empty()) return false;
        line.swap(buffer);
        buffer.clear();
        return true;
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // Checked before stdin, so a stop wins when both are ready. The byte is never read from the
      // pipe, which keeps it readable for any later call.
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) {
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A read error is treated like end of input: what is buffered is still delivered.
        if (n <= 0) {
          eof = true;
        } else {
          buffer.append(chunk, static_cast<std::size_t>(n));
        }
      }
    }
  }

 private:
  int stop_fd;
  // Bytes read but not yet returned; may hold several lines or part of one.
  std::string buffer;
  bool eof = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG.json\n%s\n", argv[0], usage());
    return 2;
  }
  std::ifstream file(argv[1]);
  if (!file) {
    std::fprintf(stderr, "ostrel-host: cannot read configuration file %s\n", argv[1]);
    return 1;
  }
  std::stringstream text;
  text << file.rdbuf();

  // The library's log goes to stderr: stdout carries only the JSON lines.
  utility::logging::register_logger(
      [](const std::string& line) {
        // The newline is added only when missing, so log lines are neither joined nor followed by
        // blank ones.
        std::fwrite(line.data(), 1, line.size(), stderr);
        if (line.empty() || line.back() != '\n') std::fputc('\n', stderr);
      },
      []() { std::fflush(stderr); });

  // SIGINT and SIGTERM are taken by one thread that wakes the command loop; every other thread
  // (the library's too) inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Has to come before the signal thread and the client are created, since threads take their mask
  // from their creator. sigwait also needs the signals to be blocked.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int stop_pipe[2];
  if (::pipe(stop_pipe) != 0) {
    std::perror("ostrel-host: pipe");
    return 1;
  }
  // The lambda refers to locals of main, which stay valid because main joins the thread before
  // returning.
  std::thread signal_thread([&signals, &stop_pipe]() {
    int received = 0;
    sigwait(&signals, &received);
    if (received != 0) {
      const char byte = 1;
      (void)!::write(stop_pipe[1], &byte, 1);
    }
  });

  int exit_code = 0;
  {
    ostrel::Client client;
    register_callbacks(client);
    // On failure the command loop and stop are skipped, but control still reaches the thread
    // cleanup below with exit code 1.
    if (!client.init(text.str())) {
      std::fprintf(stderr,
                   "ostrel-host: the client could not start: the configuration must be a JSON object "
                   "with \"machine_name\", and UDP port 29350 must be free\n");
      exit_code = 1;
    } else {
      Json::Value started = event("started");
      started["drivers"] = driver_list(client);
      emit(started);
      CommandReader reader(stop_pipe[0]);
      std::string line;
      while (reader.next(line)) {
        try {
          if (!run_command(client, line)) break;
        } catch (const std::exception& e) {
          // The reply built inside run_command was lost with the exception, so a new one is made.
          // The loop goes on: one failed command does not end the host.
          Json::Value reply = event("reply");
          reply["command"] = split_first(line).first;
          reply["error"] = e.what();
          emit(reply);
        }
      }
      client.stop();
      emit(event("stopped"));
    }
  }

  // Ends the signal thread if no signal came.
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  // Joining before the pipe is closed ensures that the thread never writes to a closed descriptor.
  // If a signal had already ended its wait, the join just collects it.
  signal_thread.join();
  ::close(stop_pipe[0]);
  ::close(stop_pipe[1]);
  return exit_code;
}
