// The discovery request bytes and the reply decoder as a table.
#include "microhard/microhard_discovery.h"

#include <gtest/gtest.h>

namespace {

using microhard::discovery::decode_reply;

// Builds the 13 bytes that come before the texts, which is also the shortest reply the decoder
// accepts.
std::vector<uint8_t> header(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // 2 unread bytes, the MAC, 1 unread byte, the address.
  return {0x01, 0x02, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x00, a, b, c, d};
}

// Takes the bytes by value, so the caller's header is left as it was. Every text, the last
// included, is followed by the given number of NULs.
std::vector<uint8_t> with_texts(std::vector<uint8_t> bytes, const std::vector<std::string>& texts,
                                std::size_t nuls) {
  for (const auto& t : texts) {
    bytes.insert(bytes.end(), t.begin(), t.end());
    bytes.insert(bytes.end(), nuls, 0);
  }
  return bytes;
}

// The request is compared whole, as a single changed byte would make it a different message. The
// address bytes are printed in the order they are stored.
TEST(MicrohardDiscovery, RequestBytes) {
  EXPECT_EQ(microhard::discovery::request_bytes(),
            (std::vector<uint8_t>{0x70, 0x63, 0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  const uint8_t address[4] = {192, 168, 0, 255};
  EXPECT_EQ(microhard::discovery::ipv4_to_string(address), "192.168.0.255");
}

TEST(MicrohardDiscovery, DecoderTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const char* source;
    bool accepted;
    const char* description;
    const char* product;
    const char* firmware;
    const char* network_id;
  };
  // Order gives the texts their meaning: the fourth is read past and the fifth is the network id.
  const std::vector<std::string> five{"Radio A", "pDDL1800", "v1.3.0", "skipped", "TAMBORIX"};
  std::vector<uint8_t> unterminated = with_texts(header(10, 0, 0, 5), five, 1);
  // Drops the final NUL, so the last text is ended by the end of the data.
  unterminated.pop_back();
  std::vector<uint8_t> twelve = header(10, 0, 0, 5);
  twelve.pop_back();
  // A run of three NULs separates like a single one and yields no empty texts in between. Texts
  // that are not there come out as empty strings, and a reply naming an address other than its
  // sender's is rejected.
  const Case cases[] = {
      {"12 bytes: no reply", twelve, "10.0.0.5", false, "", "", "", ""},
      {"the 10-byte request: no reply", microhard::discovery::request_bytes(), "10.0.0.5", false, "", "", "",
       ""},
      {"13 bytes: empty texts", header(10, 0, 0, 5), "10.0.0.5", true, "", "", "", ""},
      {"five texts, one NUL", with_texts(header(10, 0, 0, 5), five, 1), "10.0.0.5", true, "Radio A",
       "pDDL1800", "v1.3.0", "TAMBORIX"},
      {"five texts, NUL runs", with_texts(header(10, 0, 0, 5), five, 3), "10.0.0.5", true, "Radio A",
       "pDDL1800", "v1.3.0", "TAMBORIX"},
      {"last text without NUL", unterminated, "10.0.0.5", true, "Radio A", "pDDL1800", "v1.3.0", "TAMBORIX"},
      {"texts end after the third", with_texts(header(10, 0, 0, 5), {"Radio A", "pDDL1800", "v1.3.0"}, 1),
       "10.0.0.5", true, "Radio A", "pDDL1800", "v1.3.0", ""},
      {"sender other than the named address", with_texts(header(10, 0, 0, 5), five, 1), "10.0.0.9", false, "",
       "", "", ""},
  };
  for (const auto& c : cases) {
    auto reply = decode_reply(c.data, c.source, 20097);
    ASSERT_EQ(reply.has_value(), c.accepted) << c.name;
    if (!reply) continue;
    EXPECT_EQ(reply->address, "10.0.0.5") << c.name;
    EXPECT_EQ(reply->info["mac"], "0a:1b:2c:3d:4e:5f") << c.name;
    EXPECT_EQ(reply->info["description"], c.description) << c.name;
    EXPECT_EQ(reply->info["product_name"], c.product) << c.name;
    EXPECT_EQ(reply->info["firmware_version"], c.firmware) << c.name;
    EXPECT_EQ(reply->info["network_id"], c.network_id) << c.name;
    // The MAC and four texts; a sixth member would mean the skipped text was kept.
    EXPECT_EQ(reply->info.size(), 5u) << c.name;
  }
}

// Cutting the 5000-character description to 128 must not shift the texts after it, so "p" is still
// the product. The byte 200 also checks that address bytes are read as unsigned.
TEST(MicrohardDiscovery, PortIsTheReplySourcePortAndTextsAreCut) {
  auto bytes =
      with_texts(header(172, 16, 3, 200), {std::string(5000, 'd'), "p", "f", "x", "default-1a2b"}, 1);
  auto reply = decode_reply(bytes, "172.16.3.200", 40001);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->port, 40001);
  EXPECT_EQ(reply->address, "172.16.3.200");
  EXPECT_EQ(reply->info["description"].asString().size(), 128u);
  EXPECT_EQ(reply->info["product_name"], "p");
  EXPECT_EQ(reply->info["network_id"], "default-1a2b");
}

}  // namespace
