// Costs on the vehicle link: the encrypted text form of a status message and of a pairing file,
// and NUL-framed messages through the UDP link layer on loopback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "aes_cipher.h"
#include "link_layer_udp.h"

namespace {

// Two benchmarks pass a sample text through round_trip, which encrypts and decrypts it under one
// key and reports plain text bytes per second. The third sends batches from one LinkLayerUDP to
// another, whose callback counts arrivals. The callback and the benchmark thread share that count
// under a mutex, so a batch's time covers sending, delivery and the wake-up of the waiting thread.
std::string status_message() {
  return R"({"request":"status","machine_name":"vehicle-07","drivers":[{"local_id":3,"remote_id":1,)"
         R"("remote_ip":"10.223.1.20","local_ip":"10.223.0.10","type":"DoodleLabs","RSSI":-61,"SNR":27}]})";
}

// A comma follows each record but the last, which keeps the text valid JSON; zero records give an
// empty array. With 20 records the last has i = 19, so its endpoint port is 14569 and its name
// vehicle-19.
std::string pairing_file(int records) {
  std::string text = "[\n";
  for (int i = 0; i < records; ++i) {
    text += "\t{\n\t\t\"auto_connect\" : false,\n\t\t\"drivers\" : \n\t\t[\n\t\t\t{\n";
    text += "\t\t\t\t\"encryption_key\" : \"Zq8Kd0Lw3PaN7uXc\",\n";
    text += "\t\t\t\t\"local_ip\" : \"10.223.0." + std::to_string(10 + i) + "\",\n";
    text += "\t\t\t\t\"mavlink_endpoint\" : \":" + std::to_string(14550 + i) + "\",\n";
    text += "\t\t\t\t\"remote_ip\" : \"10.223.1." + std::to_string(20 + i) + "\",\n";
    text += "\t\t\t\t\"type\" : \"Microhard\"\n\t\t\t}\n\t\t],\n";
    text += "\t\t\"machine_name\" : \"vehicle-" + std::to_string(i) + "\"\n\t}" +
            (i + 1 < records ? ",\n" : "\n");
  }
  return text + "]\n";
}

// The key is set before the timed loop, so its cost is left out. Bytes are counted once per
// iteration, although the text passes through both encrypt and decrypt.
void round_trip(benchmark::State& state, const std::string& text, std::size_t limit) {
  AesCipher cipher;
  cipher.set_key("Zq8Kd0Lw3PaN7uXc");
  for (auto _ : state) {
    std::string encrypted = cipher.encrypt(text);
    std::string decrypted = cipher.decrypt(encrypted, limit);
    benchmark::DoNotOptimize(decrypted);
    if (decrypted.size() != text.size()) state.SkipWithError("round trip failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_StatusMessageRoundTrip(benchmark::State& state) {
  round_trip(state, status_message(), AesCipher::kMessageTextLimit);
}
BENCHMARK(BM_StatusMessageRoundTrip);

void BM_PairingFile20RoundTrip(benchmark::State& state) {
  round_trip(state, pairing_file(20), AesCipher::kPairingFileTextLimit);
}
BENCHMARK(BM_PairingFile20RoundTrip);

// Batches of 16 messages (bursts a socket buffer holds) sent through one link layer to another on loopback,
// each batch waited for.
void BM_LoopbackFraming(benchmark::State& state) {
  const auto message_size = static_cast<std::size_t>(state.range(0));
  constexpr int kBatch = 16;
  std::mutex mutex;
  std::condition_variable arrived;
  long received = 0;
  // Declared after the mutex, condition variable and counter that its callback captures by
  // reference, so it is destroyed before them.
  LinkLayerUDP receiver(0);
  receiver.register_message_callback([&](const std::string&, const std::string&) {
    std::lock_guard<std::mutex> lock(mutex);
    ++received;
    arrived.notify_one();
  });
  LinkLayerUDP sender(0);
  if (!receiver.init() || !sender.init()) {
    state.SkipWithError("no loopback socket");
    return;
  }
  const std::string text(message_size, 'm');
  long expected = 0;
  long lost = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) sender.send(text, "127.0.0.1", receiver.port());
    expected += kBatch;
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before waiting, so a batch that arrived in full before the lock was
    // taken does not block. After a time-out the target drops to what came: with 14 of 16
    // received, lost grows by 2 and the next batch waits for 30, not 32.
    if (!arrived.wait_for(lock, std::chrono::seconds(1), [&] { return received >= expected; })) {
      lost += expected - received;
      expected = received;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch *
                          static_cast<int64_t>(message_size));
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_LoopbackFraming)->Arg(300)->Arg(4000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
