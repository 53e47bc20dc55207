#pragma once

// The link's encrypted text form, shared with the vehicle side: Base64 (standard alphabet,
// "=" padding, no line breaks) of AES-256-CBC (PKCS#7) of zlib level 9 of the text and its
// terminating NUL. Key and IV come from EVP_BytesToKey (SHA-1, 5 rounds) over the key text and
// the salt's eight bytes in little-endian order, so equal texts give equal encrypted texts.
//
// AesCipher has no lock of its own: its owner serialises every call (the engine holds its
// cipher mutex around set_key, encrypt and decrypt).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// OpenSSL's cipher context and zlib's stream, kept opaque so that including this header pulls
// in neither library.
struct evp_cipher_ctx_st;
struct z_stream_s;

// The salt this build shares with the vehicle side (the OSTREL_CIPHER_SALT build setting).
uint64_t default_cipher_salt();

class AesCipher {
 public:
  // Largest decompressed text accepted: a link message, and the pairing file.
  static constexpr std::size_t kMessageTextLimit = std::size_t{1} << 20;
  static constexpr std::size_t kPairingFileTextLimit = std::size_t{64} << 20;

  AesCipher() = default;
  ~AesCipher();
  AesCipher(const AesCipher&) = delete;
  AesCipher& operator=(const AesCipher&) = delete;

  // Derives key and IV from the key text (an empty one is allowed) and the salt and builds both
  // contexts; the same key text and salt as before keep the contexts. When OpenSSL fails the
  // cipher is left without contexts (logged), and encrypt/decrypt give empty results.
  void set_key(const std::string& key, uint64_t salt = default_cipher_salt());

  // Whether set_key has built the contexts.
  bool initialised() const { return initialised_; }

  // The encrypted text form of text; empty on any failure (also before set_key).
  std::string encrypt(const std::string& text);

  // The text back (up to its first NUL); empty on any failure: not Base64, wrong key or salt,
  // a bad final block, not a zlib stream, or a text longer than max_text_size.
  std::string decrypt(const std::string& encrypted, std::size_t max_text_size = kMessageTextLimit);

 protected:
  // For tests that check the contexts are kept or rebuilt.
  const evp_cipher_ctx_st* encryption_context() const { return encrypt_ctx_; }
  const evp_cipher_ctx_st* decryption_context() const { return decrypt_ctx_; }

 private:
  void free_contexts();
  // The compression streams, made on first use and reset for every text: level 9 keeps about
  // 260 KB of state, and making it afresh per message (fresh pages from the system each time)
  // cost more than the rest of the message's work. Null when zlib could not make one.
  z_stream_s* deflater();
  z_stream_s* inflater();

  bool initialised_ = false;
  std::string key_;
  uint64_t salt_ = default_cipher_salt();
  // Every operation restarts its context with these, so no text depends on the one before.
  std::array<unsigned char, 32> derived_key_{};
  std::array<unsigned char, 16> derived_iv_{};
  evp_cipher_ctx_st* encrypt_ctx_ = nullptr;
  evp_cipher_ctx_st* decrypt_ctx_ = nullptr;
  z_stream_s* deflater_ = nullptr;
  z_stream_s* inflater_ = nullptr;
};

// Standard Base64 with "=" padding and no line breaks.
std::string base64_encode(const std::vector<unsigned char>& bytes);

// The bytes of standard Base64 text; empty when the text is not exactly that (wrong length,
// a character outside the alphabet, misplaced padding). Trailing line breaks are ignored.
std::vector<unsigned char> base64_decode(const std::string& text);

// length characters drawn uniformly from digits and ASCII letters with the system's
// cryptographic random source; empty (and an error line) when that source fails.
std::string random_alphanumeric_string(unsigned length);
