/*
 * Each text passes through compression, AES and Base64 on the way out and through the reverse on
 * the way in. set_key must succeed first: it derives key and IV and builds one context per
 * direction, and encrypt and decrypt rewind their context to that IV for each text. The zlib
 * streams are made when first needed and then reused after a reset. A failing step ends the call
 * with an empty string, so no half-processed text comes out. The free functions at the end do the
 * Base64 work and draw random text.
 */
#include "aes_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string_view>

#include "build_config.h"
#include "utility/log.h"

namespace {

// Changing the count changes both key and IV, so texts from a peer with another count no longer
// decrypt.
constexpr int kKeyDerivationRounds = 5;
// Affects only the size and bytes of what is sent; inflating needs no matching level.
constexpr int kCompressionLevel = 9;
// Valid cipher text is a whole number of these blocks, and padding adds at most one.
constexpr std::size_t kAesBlockSize = 16;

// Gives -1 for a character that is not a hex digit; being constexpr, it can serve the compile-time
// check of the salt.
constexpr int hex_digit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// The build setting is the salt as a 64-bit number in hex; the key derivation takes its bytes
// least significant first.
constexpr uint64_t parse_salt(std::string_view hex) {
  // Each digit shifts the earlier ones up four bits: "1f" gives 1, then 1 * 16 + 15 = 31. The
  // input must have passed valid_salt, because the -1 of a bad digit would set all the bits.
  uint64_t value = 0;
  for (char c : hex) value = (value << 4) | static_cast<uint64_t>(hex_digit(c));
  return value;
}

constexpr bool valid_salt(std::string_view hex) {
  // Sixteen digits fill the 64 bits exactly, so leading zeros have to be written out.
  if (hex.size() != 16) return false;
  for (char c : hex)
    if (hex_digit(c) < 0) return false;
  return true;
}

// A malformed setting stops the build here instead of giving a salt that the other side does not
// share.
static_assert(valid_salt(OSTREL_CIPHER_SALT_HEX), "OSTREL_CIPHER_SALT must be 16 hex digits");
constexpr uint64_t kBuildSalt = parse_salt(OSTREL_CIPHER_SALT_HEX);

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of indexing kBase64Alphabet. "=" also gives -1, so base64_decode deals with valid
// padding before it calls this.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Inflates a whole zlib stream into a buffer that grows as needed; false when the stream is
// damaged, cut short or inflates to more than max_size bytes (too_long).
bool inflate_all(z_stream& stream, const unsigned char* data, std::size_t size, std::size_t max_size,
                 std::string& out, bool& too_long) {
  too_long = false;
  // The reset also sets total_out to zero, which the loop below uses as its write position, and
  // clears the state an earlier damaged stream left behind.
  if (inflateReset(&stream) != Z_OK) return false;
  out.clear();
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  // One byte of room beyond the limit tells a stream that ends exactly there from a longer one.
  const std::size_t room = max_size + 1;
  // Starts with a guess of four times the input, at least 1024 bytes and never above room: 100
  // bytes of input start with 1024, 1000 bytes with 4000.
  std::size_t capacity = std::min(room, std::max<std::size_t>(4 * size, 1024));
  int result = Z_OK;
  while (result == Z_OK) {
    if (stream.total_out == capacity) {
      // The buffer is full at its largest size and the stream has not ended, so total_out is
      // max_size + 1 and the check below reports it as too long.
      if (capacity == room) break;
      // Comparing with half of room keeps the doubling from overflowing or passing the limit. With
      // room 1048578, 524288 doubles to 1048576, and the next step goes straight to 1048578.
      capacity = capacity > room / 2 ? room : 2 * capacity;
    }
    out.resize(capacity);
    // Taken anew in each round because resize may have moved the buffer.
    stream.next_out = reinterpret_cast<Bytef*>(&out[stream.total_out]);
    // zlib counts room in a uInt; a larger gap is filled over several rounds.
    stream.avail_out = static_cast<uInt>(std::min<std::size_t>(capacity - stream.total_out, UINT_MAX));
    // A stream that is cut short ends the loop too: once no input is left and nothing more can be
    // written, inflate returns Z_BUF_ERROR.
    result = inflate(&stream, Z_NO_FLUSH);
  }
  const std::size_t produced = stream.total_out;
  // Only Z_STREAM_END proves that the stream is complete and its checksum matched. Otherwise the
  // partial output is dropped.
  if (result != Z_STREAM_END || produced > max_size) {
    too_long = produced > max_size;
    out.clear();
    return false;
  }
  out.resize(produced);
  return true;
}

}  // namespace

uint64_t default_cipher_salt() { return kBuildSalt; }

AesCipher::~AesCipher() {
  free_contexts();
  // The End calls free zlib's inner state and need the stream structs, so they come before the
  // deletes.
  if (deflater_ != nullptr) deflateEnd(deflater_);
  if (inflater_ != nullptr) inflateEnd(inflater_);
  delete deflater_;
  delete inflater_;
}

z_stream_s* AesCipher::deflater() {
  if (deflater_ == nullptr) {
    // The braces zero the struct: zlib reads the allocator fields during set-up, and null there
    // selects its own allocator.
    auto* stream = new z_stream{};
    if (deflateInit(stream, kCompressionLevel) != Z_OK) {
      delete stream;
      return nullptr;
    }
    deflater_ = stream;
  } else if (deflateReset(deflater_) != Z_OK) {
    // The stream is kept, so the next text tries the reset again.
    return nullptr;
  }
  return deflater_;
}

// Hands out a used stream without a reset, because inflate_all resets it before reading.
z_stream_s* AesCipher::inflater() {
  if (inflater_ == nullptr) {
    auto* stream = new z_stream{};
    if (inflateInit(stream) != Z_OK) {
      delete stream;
      return nullptr;
    }
    inflater_ = stream;
  }
  return inflater_;
}

// Returns the cipher to its state before set_key. It may run with no contexts built, since OpenSSL
// accepts null here, and the pointers are nulled so that a second call frees nothing twice.
void AesCipher::free_contexts() {
  EVP_CIPHER_CTX_free(encrypt_ctx_);  // also wipes the key schedule
  EVP_CIPHER_CTX_free(decrypt_ctx_);
  encrypt_ctx_ = nullptr;
  decrypt_ctx_ = nullptr;
  // A plain memset on data that is not read again may be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(derived_key_.data(), derived_key_.size());
  OPENSSL_cleanse(derived_iv_.data(), derived_iv_.size());
  initialised_ = false;
}

void AesCipher::set_key(const std::string& key, uint64_t salt) {
  // Testing initialised_ as well makes a repeat of the same key after a failure try again instead
  // of returning early.
  if (initialised_ && key == key_ && salt == salt_) return;
  free_contexts();
  if (key.empty()) LOG_WARN("Encryption is on with an empty encryption key: the key gives no secrecy");
  key_ = key;
  salt_ = salt;

  unsigned char salt_bytes[8];
  // Shifting fixes the byte order on any machine: salt 0x0102030405060708 gives the bytes 08 07 06
  // 05 04 03 02 01.
  for (int i = 0; i < 8; ++i) salt_bytes[i] = static_cast<unsigned char>(salt >> (8 * i));
  if (key.size() > static_cast<std::size_t>(INT_MAX) ||
      EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha1(), salt_bytes,
                     reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()),
                     kKeyDerivationRounds, derived_key_.data(),
                     derived_iv_.data()) != static_cast<int>(derived_key_.size())) {
    LOG_ERROR("Cipher key derivation failed");
    // Wipes whatever part of the key and IV was already written.
    free_contexts();
    return;
  }
  encrypt_ctx_ = EVP_CIPHER_CTX_new();
  decrypt_ctx_ = EVP_CIPHER_CTX_new();
  // The cipher is chosen once here; the later init calls pass null for it and for the engine, and
  // only load key and IV again.
  if (encrypt_ctx_ == nullptr || decrypt_ctx_ == nullptr ||
      EVP_EncryptInit_ex(encrypt_ctx_, EVP_aes_256_cbc(), nullptr, derived_key_.data(), derived_iv_.data()) !=
          1 ||
      EVP_DecryptInit_ex(decrypt_ctx_, EVP_aes_256_cbc(), nullptr, derived_key_.data(), derived_iv_.data()) !=
          1) {
    LOG_ERROR("Cipher set-up failed");
    free_contexts();
    return;
  }
  // Set last, so encrypt and decrypt refuse to work with a partly built cipher.
  initialised_ = true;
}

std::string AesCipher::encrypt(const std::string& text) {
  if (!initialised_) {
    LOG_ERROR("Encryption without a key");
    return {};
  }
  // The terminating NUL is part of the data, as the vehicle side expects.
  const std::size_t size = text.size() + 1;
  // The worst case for this size, which lets a single deflate call finish the stream. The checks
  // that follow keep both sizes within the int and uInt lengths of OpenSSL and zlib.
  uLongf compressed_size = compressBound(static_cast<uLong>(size));
  if (size > static_cast<std::size_t>(INT_MAX) - 2 * kAesBlockSize ||
      compressed_size > INT_MAX - kAesBlockSize) {
    LOG_ERROR("Text too long to encrypt: {} bytes", text.size());
    return {};
  }
  std::vector<unsigned char> compressed(compressed_size);
  // The same stream compress2 would make, from a reset stream instead of a new one.
  z_stream* stream = deflater();
  if (stream != nullptr) {
    // c_str() guarantees a NUL after the text, so reading size bytes, one more than text.size(),
    // stays in bounds.
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.c_str()));
    stream->avail_in = static_cast<uInt>(size);
    stream->next_out = compressed.data();
    stream->avail_out = static_cast<uInt>(compressed_size);
  }
  // Anything but Z_STREAM_END means that the output is incomplete.
  if (stream == nullptr || deflate(stream, Z_FINISH) != Z_STREAM_END) {
    LOG_ERROR("Compression failed");
    return {};
  }
  compressed_size = stream->total_out;

  // PKCS#7 adds 1 to 16 bytes: 30 compressed bytes become 32, while 32 become 48.
  std::vector<unsigned char> cipher_text(compressed_size + kAesBlockSize);
  int update_length = 0;
  int final_length = 0;
  // Restarts the chain from the derived IV; without it, this text would not start from the state
  // the receiver starts from.
  if (EVP_EncryptInit_ex(encrypt_ctx_, nullptr, nullptr, derived_key_.data(), derived_iv_.data()) != 1 ||
      EVP_EncryptUpdate(encrypt_ctx_, cipher_text.data(), &update_length, compressed.data(),
                        static_cast<int>(compressed_size)) != 1 ||
      EVP_EncryptFinal_ex(encrypt_ctx_, cipher_text.data() + update_length, &final_length) != 1) {
    LOG_ERROR("Encryption failed");
    return {};
  }
  cipher_text.resize(static_cast<std::size_t>(update_length) + static_cast<std::size_t>(final_length));
  return base64_encode(cipher_text);
}

std::string AesCipher::decrypt(const std::string& encrypted, std::size_t max_text_size) {
  if (!initialised_) {
    LOG_ERROR("Decryption without a key");
    return {};
  }
  // Empty input and malformed Base64 both come back empty and are refused by the same test.
  const std::vector<unsigned char> bytes = base64_decode(encrypted);
  // Outside input: failures below are the sender's, and the caller reports them.
  if (bytes.empty() || bytes.size() % kAesBlockSize != 0 || bytes.size() > static_cast<std::size_t>(INT_MAX))
    return {};

  // OpenSSL asks for one block of room beyond the input while decrypting, although the result ends
  // up shorter once the padding is removed.
  std::vector<unsigned char> compressed(bytes.size() + kAesBlockSize);
  int update_length = 0;
  int final_length = 0;
  // A bad final block (wrong key or salt, damaged text) fails the whole text, never a part.
  if (EVP_DecryptInit_ex(decrypt_ctx_, nullptr, nullptr, derived_key_.data(), derived_iv_.data()) != 1 ||
      EVP_DecryptUpdate(decrypt_ctx_, compressed.data(), &update_length, bytes.data(),
                        static_cast<int>(bytes.size())) != 1 ||
      EVP_DecryptFinal_ex(decrypt_ctx_, compressed.data() + update_length, &final_length) != 1)
    return {};
  const std::size_t compressed_size =
      static_cast<std::size_t>(update_length) + static_cast<std::size_t>(final_length);

  // The text and its NUL may take max_text_size + 1 bytes.
  std::string text;
  // Capping at SIZE_MAX - 2 leaves room for the + 1 here and the one in inflate_all: a
  // max_text_size of SIZE_MAX gives limit SIZE_MAX - 1 and room SIZE_MAX, without wrapping to
  // zero.
  const std::size_t limit = std::min(max_text_size, SIZE_MAX - 2) + 1;
  bool too_long = false;
  z_stream* stream = inflater();
  if (stream == nullptr || !inflate_all(*stream, compressed.data(), compressed_size, limit, text, too_long)) {
    if (too_long) LOG_WARN("Decrypted text longer than {} bytes: dropped", max_text_size);
    return {};
  }
  // Drops the NUL that encrypt added and whatever follows it; a text without one is kept whole.
  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

std::string base64_encode(const std::vector<unsigned char>& bytes) {
  std::string text;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read back as four 6-bit indexes: 4D 61 6E gives 19, 22, 5, 46,
    // which is "TWFu".
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    text += kBase64Alphabet[(group >> 18) & 63];
    text += kBase64Alphabet[(group >> 12) & 63];
    text += kBase64Alphabet[(group >> 6) & 63];
    text += kBase64Alphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes are left over and the missing bits count as zero: 4D gives "TQ==" and 4D 61
  // gives "TWE=".
  if (rest > 0) {
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
    text += kBase64Alphabet[(group >> 18) & 63];
    text += kBase64Alphabet[(group >> 12) & 63];
    text += rest == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

std::vector<unsigned char> base64_decode(const std::string& text) {
  std::size_t length = text.size();
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  // Refuses unpadded text. Empty text passes and also gives an empty result, so callers cannot
  // tell it from a failure.
  if (length % 4 != 0) return {};
  std::vector<unsigned char> bytes;
  bytes.reserve(length / 4 * 3);
  for (std::size_t i = 0; i < length; i += 4) {
    const bool last = i + 4 == length;
    int values[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const auto c = static_cast<unsigned char>(text[i + j]);
      // "=" only at the end of the last group: "x===" and "xx=x" are not Base64.
      if (c == '=' && last && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        // The zero only fills the group; padding decides below how many bytes are real.
        values[j] = 0;
        ++padding;
        continue;
      }
      values[j] = base64_value(c);
      if (values[j] < 0) return {};
    }
    const uint32_t group = (static_cast<uint32_t>(values[0]) << 18) |
                           (static_cast<uint32_t>(values[1]) << 12) |
                           (static_cast<uint32_t>(values[2]) << 6) | static_cast<uint32_t>(values[3]);
    // "TWE=" gives the group 4D6100 with one padding character, so 4D and 61 are stored and the
    // last byte is left out.
    bytes.push_back(static_cast<unsigned char>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<unsigned char>(group >> 8));
    if (padding < 1) bytes.push_back(static_cast<unsigned char>(group));
  }
  return bytes;
}

std::string random_alphanumeric_string(unsigned length) {
  static constexpr char kCharacters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  constexpr unsigned kCount = sizeof kCharacters - 1;  // 62
  // Bytes from 248 (4 x 62) up would favour the first characters: draw again instead.
  constexpr unsigned kLimit = 256 / kCount * kCount;
  std::string result;
  result.reserve(length);
  unsigned char batch[64];
  // A length of zero returns empty text without drawing anything.
  while (result.size() < length) {
    if (RAND_bytes(batch, sizeof batch) != 1) {
      LOG_ERROR("Random source failed: no random text drawn");
      return {};
    }
    for (unsigned char b : batch) {
      // Keeps 0 to 247, where each of the 62 remainders occurs exactly four times.
      if (b >= kLimit) continue;
      result += kCharacters[b % kCount];
      // Leaves only the batch loop; the outer condition then ends the drawing, and the unused
      // bytes are discarded.
      if (result.size() == length) break;
    }
  }
  return result;
}
