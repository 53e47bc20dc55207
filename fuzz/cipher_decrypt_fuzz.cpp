// The message cipher's decoder on any text a vehicle or a file may hold, and the round trip:
// what encrypt gives must decrypt to the text up to its first NUL.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "aes_cipher.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_support::quiet_logging();
  static AesCipher cipher;
  static const bool keyed = (cipher.set_key("fuzz-key-0123456789"), true);
  (void)keyed;

  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string text = cipher.decrypt(input);
  if (text.size() > AesCipher::kMessageTextLimit || text.find('\0') != std::string::npos) std::abort();
  (void)cipher.decrypt(input, 64);  // a small limit cuts inside the zlib stream
  (void)base64_decode(input);

  const std::string encrypted = cipher.encrypt(input);
  if (encrypted.empty()) std::abort();
  const std::string back = cipher.decrypt(encrypted);
  if (back != input.substr(0, input.find('\0'))) {
    std::fprintf(stderr, "cipher round trip changed the text\n");
    std::abort();
  }
  return 0;
}
