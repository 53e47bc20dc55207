// The pairing-file loader over its three files (".temp", the file, ".backup"), plain and
// encrypted, followed by a save of what was loaded. Encrypted mode either stores the fuzzed
// text in its cipher form (so the decoded text is what is fuzzed) or the raw bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "aes_cipher.h"
#include "fuzz_support.h"
#include "pairing_store.h"

namespace {

PairingStore::Codec cipher_codec(AesCipher& cipher) {
  return {
      [&cipher](const std::string& text) { return cipher.encrypt(text); },
      [&cipher](const std::string& text) { return cipher.decrypt(text, AesCipher::kPairingFileTextLimit); }};
}

// Well-formed UTF-8 without overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned c = *p++;
    int more = 0;
    unsigned code = 0;
    if (c < 0x80) continue;
    if (c >= 0xC2 && c <= 0xDF)
      more = 1, code = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      more = 2, code = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      more = 3, code = c & 0x07;
    else
      return false;
    if (end - p < more) return false;
    for (int i = 0; i < more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    p += more;
    if ((more == 2 && code < 0x800) || (more == 3 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_support::quiet_logging();
  static AesCipher cipher;
  static const bool keyed = (cipher.set_key("pairing-fuzz-key"), true);
  (void)keyed;

  FuzzedDataProvider input(data, size);
  const int mode = input.ConsumeIntegralInRange<int>(0, 2);  // plain, cipher form, raw bytes
  const int present = input.ConsumeIntegralInRange<int>(0, 7);
  const std::string dir = fuzz_support::scratch_dir() + "/pairing";
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::create_directories(dir);

  PairingStore store(dir + "/pairing-ostrel.json");
  const PairingStore::Codec codec = mode == 0 ? PairingStore::Codec{} : cipher_codec(cipher);
  const std::string paths[] = {store.temp_path(), store.path(), store.backup_path()};
  bool valid_utf8 = mode != 2;
  for (int i = 0; i < 3; ++i) {
    std::string text = i == 2 ? input.ConsumeRemainingBytesAsString() : input.ConsumeRandomLengthString(4096);
    if ((present & (1 << i)) == 0) continue;
    valid_utf8 = valid_utf8 && is_valid_utf8(text);
    if (mode == 1) text = cipher.encrypt(text);
    fuzz_support::write_file(paths[i], reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

  PairingStore::Records records;
  const bool loaded = store.load(records, codec);
  if (!loaded) return 0;
  // What was loaded is saved and reads back the same. The JSON writer turns invalid UTF-8 into
  // other (valid) characters, so with such input only a second round trip must be stable.
  auto round_trip = [&](const PairingStore::Records& from) {
    PairingStore writer(dir + "/round-trip.json");
    if (!writer.save(from, codec)) std::abort();
    PairingStore::Records back;
    std::string error;
    if (!writer.load_file(writer.path(), error, back, codec)) std::abort();
    return back;
  };
  const auto first = round_trip(records);
  const auto& expected = valid_utf8 ? records : first;
  const auto second = valid_utf8 ? first : round_trip(first);
  if (PairingStore::styled_text(second) != PairingStore::styled_text(expected)) {
    std::fprintf(stderr, "expected:\n%s\nread back:\n%s\n", PairingStore::styled_text(expected).c_str(),
                 PairingStore::styled_text(second).c_str());
    std::abort();
  }
  return 0;
}
