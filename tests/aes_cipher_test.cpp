/*
 * Tests the AES text cipher, the Base64 helpers and the random key text, first on their own and
 * then through the engine. A cipher test sets a key, sometimes with a fixed salt, encrypts a text
 * to Base64 and decrypts it again, comparing with stored answers or with the text it began with.
 * Failure is reported as an empty string, so the tests of bad input compare with "". Two tests
 * share one cipher between threads: in the first the test holds the mutex itself, in the second it
 * relies on the engine's own locking.
 */
#include "aes_cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "ostrel.h"

namespace {

// The example salt of the known answers below (the vectors computed outside the project).
constexpr uint64_t kExampleSalt = 0x0123456789ABCDEFull;

// The numbers 10 + i and 20 + i keep the records alike but not equal. They are plain text here:
// for 6000 records they run up to 6009 and 6019, and nothing reads them as addresses.
std::string pairing_file_text(int records) {
  // The styled pairing file: similar records, so it compresses far better than four to one.
  std::string text = "[\n";
  for (int i = 0; i < records; ++i) {
    text += "\t{\n\t\t\"auto_connect\" : true,\n\t\t\"drivers\" : \n\t\t[\n\t\t\t{\n";
    text += "\t\t\t\t\"local_ip\" : \"10.223.0." + std::to_string(10 + i) + "\",\n";
    text += "\t\t\t\t\"mavlink_endpoint\" : \":14550\",\n\t\t\t\t\"remote_ip\" : \"10.223.1." +
            std::to_string(20 + i) + "\",\n\t\t\t\t\"type\" : \"Generic\"\n\t\t\t}\n\t\t],\n";
    text += "\t\t\"machine_name\" : \"vehicle-" + std::to_string(i) + "\"\n\t}";
    // JSON allows no comma after the last element, so the last record gets a bare line end.
    text += i + 1 < records ? ",\n" : "\n";
  }
  return text + "]\n";
}

// The using-declarations make the two context accessors public, so that a test can compare the
// pointers and see whether a context was rebuilt.
class InspectableCipher : public AesCipher {
 public:
  using AesCipher::decryption_context;
  using AesCipher::encryption_context;
};

// A round trip would still pass if encrypt and decrypt changed together. The stored answers fail
// in that case, and with them would fail the exchange with a peer or file that uses the present
// format.
TEST(AesCipherTest, ReproducesKnownAnswers) {
  struct Case {
    const char* key;
    const char* text;
    const char* encrypted;
  };
  // The empty text gives 24 Base64 characters, which is 16 bytes or one AES block. Its ciphertext
  // is therefore not empty and cannot be mistaken for the empty string that means failure.
  const Case cases[] = {
      {"secret", "", "+bAebG9QZyhUIMODh/DguB=="},
      {"secret", "null\n", "29/eeJ+G8f7tb/DvFGcolu=="},
      {"secret", R"({"request":"status","machine_name":"veh1"})",
       "t4zC4Q8LzKo5xvOszQjIOi+kDmYEbcPe+W8F6tJf/JMIGF2yux1IoGoyW9395H9wb7y1/MtdQW/JI6oIcbjxoQ=="},
      {"", "null\n", "K1zOP5PWuePalWNUDvPHKg=="},
      {"", R"({"response":"broadcast","machine_name":"GCS-1"})",
       "QAvPgBbAMzfV6cnyBdG2xEiPESe8A2qmJ7CZzX9S92oPLjWed/JgmDBG0mP5I1jhcNfoG1Hrg3BSgN+4PGygnQ=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("key \"") + c.key + "\", text \"" + c.text + "\"");
    AesCipher cipher;
    // The salt is passed explicitly because the default one is a build setting, and the answers
    // would then depend on the build.
    cipher.set_key(c.key, kExampleSalt);
    ASSERT_TRUE(cipher.initialised());
    EXPECT_EQ(cipher.encrypt(c.text), c.encrypted);
    EXPECT_EQ(cipher.decrypt(c.encrypted), c.text);
  }
  // A cipher used for other texts before (one that failed half-way among them) gives the same
  // answers: nothing of a text carries over to the next.
  AesCipher used;
  used.set_key("secret", kExampleSalt);
  for (const Case& c : cases) {
    // The cipher holds the key "secret", so the answers made with the empty key do not apply.
    // Converting to std::string compares the characters; two const char* would compare addresses.
    if (std::string(c.key) != "secret") continue;
    SCOPED_TRACE(std::string("after other texts: \"") + c.text + "\"");
    const std::string other = used.encrypt(std::string(5000, 'q') + c.text);
    // The text is at least 5000 characters long, so a limit of 100 makes this decrypt fail. The
    // two calls after it show that the failure left nothing behind.
    EXPECT_EQ(used.decrypt(other, 100), "");
    EXPECT_EQ(used.encrypt(c.text), c.encrypted);
    EXPECT_EQ(used.decrypt(c.encrypted), c.text);
  }
}

TEST(AesCipherTest, RoundTripsAndIsDeterministic) {
  const std::vector<std::string> texts = {
      "",
      "null\n",
      R"({"request":"connect","machine_name":"GCS-1","drivers":[{"local_id":3,"remote_ip":"10.223.1.20"}]})",
      pairing_file_text(5),
      std::string(10000, 'a'),  // compresses far beyond four to one
      "Ground \xc3\xa9quipe \xe2\x9c\x88 \xf0\x9f\x9b\xb0",
      std::string(300000, 'x') + "y",  // more than one growth step of the output buffer
  };
  AesCipher cipher;
  cipher.set_key("secret");
  for (const std::string& text : texts) {
    SCOPED_TRACE("text of " + std::to_string(text.size()) + " bytes");
    const std::string encrypted = cipher.encrypt(text);
    ASSERT_FALSE(encrypted.empty());
    EXPECT_EQ(encrypted.find_first_of("\r\n"), std::string::npos);
    // The same key, salt and text must give the same ciphertext: a random part in it would break
    // this line and the stored answers above.
    EXPECT_EQ(cipher.encrypt(text), encrypted);
    EXPECT_EQ(cipher.decrypt(encrypted), text);
  }
  // The text ends at its first NUL, as the vehicle side reads it.
  EXPECT_EQ(cipher.decrypt(cipher.encrypt(std::string("ab\0cd", 5))), "ab");
}

TEST(AesCipherTest, TextsThatCannotBeReadGiveEmpty) {
  AesCipher cipher;
  cipher.set_key("secret");
  const std::string text = R"({"request":"status","machine_name":"veh1"})";
  const std::string good = cipher.encrypt(text);
  ASSERT_EQ(cipher.decrypt(good), text);
  const std::vector<unsigned char> raw = base64_decode(good);
  // The damaged inputs below count on whole blocks. This text gives 64 bytes: cutting 16 leaves
  // three full blocks, cutting 3 leaves 61 bytes, which is three blocks and 13 bytes.
  ASSERT_EQ(raw.size() % 16, 0u);

  AesCipher other_key;
  other_key.set_key("secreT");
  AesCipher other_salt;
  // Differs from the default salt in its lowest bit alone, as the other key differs in the case of
  // one letter.
  other_salt.set_key("secret", default_cipher_salt() ^ 1);

  // Works on a copy of the bytes and encodes them again, so the Base64 and the length stay valid
  // and the damage can be noticed only after decoding.
  auto flipped = [&](std::size_t index) {
    std::vector<unsigned char> bytes = raw;
    bytes[index] ^= 0x01;
    return base64_encode(bytes);
  };
  struct Case {
    const char* name;
    AesCipher* decryptor;
    std::string input;
  };
  const Case cases[] = {
      {"wrong key", &other_key, good},
      {"wrong salt", &other_salt, good},
      {"character outside Base64", &cipher, good.substr(0, 8) + "*" + good.substr(9)},
      {"Base64 cut inside a group", &cipher, good.substr(0, good.size() - 1)},
      {"last block cut off", &cipher, base64_encode({raw.begin(), raw.end() - 16})},
      {"not whole blocks", &cipher, base64_encode({raw.begin(), raw.end() - 3})},
      {"last block damaged", &cipher, flipped(raw.size() - 1)},
      {"first block damaged", &cipher, flipped(0)},
      {"plain JSON", &cipher, text},
      {"empty", &cipher, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decryptor->decrypt(c.input), "");
  }

  // A cipher without set_key refuses both ways instead of passing the text through. An empty key
  // is different: the stored answers above include one, and the cipher counts as initialised with
  // it.
  AesCipher no_key;
  EXPECT_FALSE(no_key.initialised());
  EXPECT_EQ(no_key.encrypt(text), "");
  EXPECT_EQ(no_key.decrypt(good), "");
}

TEST(AesCipherTest, DecompressionStopsAtTheTextLimit) {
  AesCipher cipher;
  cipher.set_key("secret");
  const std::string text(1000, 'z');
  const std::string encrypted = cipher.encrypt(text);
  EXPECT_EQ(cipher.decrypt(encrypted, 1000), text);
  // The limit is inclusive: 1000 characters pass a limit of 1000. One less gives an empty result,
  // not the first 999 characters.
  EXPECT_EQ(cipher.decrypt(encrypted, 999), "");

  // A pairing file of many records is beyond a message but within the file's limit.
  const std::string file = pairing_file_text(6000);
  ASSERT_GT(file.size(), AesCipher::kMessageTextLimit);
  const std::string encrypted_file = cipher.encrypt(file);
  // Without a second argument the smaller message limit applies, so whoever reads a pairing file
  // has to pass the file's limit.
  EXPECT_EQ(cipher.decrypt(encrypted_file), "");
  EXPECT_EQ(cipher.decrypt(encrypted_file, AesCipher::kPairingFileTextLimit), file);
}

// An unchanged pointer shows that a context was kept. After a new key or salt the ciphertext is
// compared instead, because a new context may be allocated at the address of the freed one.
TEST(AesCipherTest, SetKeyRebuildsContextsOnlyForANewKeyOrSalt) {
  InspectableCipher cipher;
  cipher.set_key("secret", kExampleSalt);
  const auto* encryption = cipher.encryption_context();
  const auto* decryption = cipher.decryption_context();
  ASSERT_NE(encryption, nullptr);
  ASSERT_NE(decryption, nullptr);
  cipher.set_key("secret", kExampleSalt);
  EXPECT_EQ(cipher.encryption_context(), encryption);
  EXPECT_EQ(cipher.decryption_context(), decryption);
  EXPECT_EQ(cipher.encrypt("null\n"), "29/eeJ+G8f7tb/DvFGcolu==");

  cipher.set_key("", kExampleSalt);
  EXPECT_EQ(cipher.encrypt("null\n"), "K1zOP5PWuePalWNUDvPHKg==");
  cipher.set_key("secret", kExampleSalt + 1);
  EXPECT_NE(cipher.encrypt("null\n"), "29/eeJ+G8f7tb/DvFGcolu==");
  // Going back to the first key and salt must rebuild again: the comparison is with the latest
  // pair set, not with any pair seen before.
  cipher.set_key("secret", kExampleSalt);
  EXPECT_EQ(cipher.encrypt("null\n"), "29/eeJ+G8f7tb/DvFGcolu==");
}

TEST(AesCipherTest, DefaultSaltIsTheBuildSetting) {
  // The build setting is the salt as a number in hex.
  const std::string hex = OSTREL_CIPHER_SALT_HEX;
  // std::stoull accepts the digits with or without a 0x prefix and throws when there are none,
  // which fails the test.
  EXPECT_EQ(default_cipher_salt(), std::stoull(hex, nullptr, 16));
  AesCipher by_default;
  by_default.set_key("secret");
  AesCipher explicit_salt;
  explicit_salt.set_key("secret", std::stoull(hex, nullptr, 16));
  EXPECT_EQ(by_default.encrypt("null\n"), explicit_salt.encrypt("null\n"));
}

TEST(Base64Test, EncodesAndDecodesStandardForm) {
  // The lengths cover zero, one and two bytes left over after groups of three. The last row splits
  // into the values 62, 63, 62, 63, which are the two characters that the URL form of Base64
  // replaces.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_encode({bytes.begin(), bytes.end()}), text);
    const auto decoded = base64_decode(text);
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), bytes);
  }
  // Line ends after the text are accepted, while the space inside "Zm 9v" below is not.
  EXPECT_EQ(base64_decode("Zm9v\r\n"), (std::vector<unsigned char>{'f', 'o', 'o'}));
  for (const char* bad :
       {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "====", "Zg==Zg==", "Zm 9v", "Zm9v-_==", "=Zm9"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(base64_decode(bad).empty());
  }
}

TEST(RandomAlphanumericStringTest, GivesUnbiasedAlphanumericText) {
  const std::string key = random_alphanumeric_string(16);
  ASSERT_EQ(key.size(), 16u);
  for (char c : key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_EQ(random_alphanumeric_string(0), "");
  // Two equal strings of 16 characters have a chance of 1 in 62 to the 16th, so this does not fail
  // by accident.
  EXPECT_NE(random_alphanumeric_string(16), key);

  // Taking bytes mod 62 makes "0" to "7" a quarter more frequent; each count stays within 10%.
  const std::string sample = random_alphanumeric_string(62 * 4000);
  ASSERT_EQ(sample.size(), 62u * 4000u);
  std::array<int, 256> counts{};
  for (char c : sample) ++counts[static_cast<unsigned char>(c)];
  const char* alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (const char* c = alphabet; *c != '\0'; ++c) {
    // 4000 of each are expected, with a standard deviation of about 63, so 400 either way is over
    // six deviations. Bytes mod 62 would give "0" to "7" five of the 256 values each, about 4844,
    // and exceed the upper bound.
    EXPECT_GT(counts[static_cast<unsigned char>(*c)], 3600) << *c;
    EXPECT_LT(counts[static_cast<unsigned char>(*c)], 4400) << *c;
  }
}

TEST(AesCipherTest, EightThreadsShareOneCipherUnderOneMutex) {
  // As the engine uses it: one cipher, every call under its mutex, keys set again meanwhile.
  AesCipher cipher;
  std::mutex cipher_mutex;
  {
    std::lock_guard<std::mutex> lock(cipher_mutex);
    cipher.set_key("secret");
  }
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run. Each thread writes
    // just its own element of failures, which therefore needs no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string text = R"({"request":"status","machine_name":"veh)" + std::to_string(t) +
                                 R"(","n":)" + std::to_string(i) + "}";
        std::string encrypted;
        std::string decrypted;
        {
          std::lock_guard<std::mutex> lock(cipher_mutex);
          if (i % 50 == 0) cipher.set_key("secret");  // the same key: contexts kept
          encrypted = cipher.encrypt(text);
        }
        {
          // The lock is released and taken again between the two calls, so other threads' texts
          // pass through the cipher in between.
          std::lock_guard<std::mutex> lock(cipher_mutex);
          decrypted = cipher.decrypt(encrypted);
        }
        if (decrypted != text) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(AesCipherTest, EightThreadsThroughTheEngine) {
  // The engine's own mutexes around its one cipher: messages out and in from eight threads.
  char directory[] = "/tmp/ostrel_cipher_engine_XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  {
    // The inner block destroys the engine before its directory is removed.
    Ostrel engine;
    Json::Value configuration;
    configuration["machine_name"] = "ground";
    configuration["configuration_file"] = std::string(directory) + "/pairing-ostrel.json";
    configuration["aes_encryption"] = true;
    configuration["encryption_key"] = "link key";
    ASSERT_TRUE(engine.init(configuration.toStyledString()));
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          const std::string text = R"({"request":"status","machine_name":"veh)" + std::to_string(t) +
                                   R"(","n":)" + std::to_string(i) + "}";
          const std::string wire = engine.encrypt_message(text);
          Json::Value out;
          // The order matters: wire == text catches a message left unencrypted, and "n" is looked
          // at only after parsing has succeeded and filled the value.
          if (wire.empty() || wire == text || !engine.parse_received_message(wire, "127.0.0.2:29360", out) ||
              out["n"].asInt() != i)
            ++failures[t];
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    engine.stop();
  }
  std::filesystem::remove_all(directory);
}

}  // namespace
