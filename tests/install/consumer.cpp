// A host built against an installed ostrel-core-ground: init with one Generic driver on
// loopback, one query, stop. Exits 0 when all went as expected; prints what did not.
//   consumer PAIRING_FILE_DIR
// EXPECTED_VERSION is the version the host's build found (CMake package or pkg-config).

#include <ostrel/ostrel_client.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  if (std::string(OSTREL_VERSION_STRING) != EXPECTED_VERSION) {
    std::fprintf(stderr, "header version %s, package version %s\n", OSTREL_VERSION_STRING, EXPECTED_VERSION);
    return 1;
  }
  ostrel::Client client;
  const std::string configuration = std::string(R"({"machine_name": "consumer", "loglevel": "critical",)") +
                                    R"("configuration_file": ")" + argv[1] + R"(/pairing-ostrel.json",)" +
                                    R"("drivers": [{"type": "Generic", "name": "loopback", "ip": "lo"}]})";
  if (!client.init(configuration)) {
    std::fprintf(stderr, "init failed\n");
    return 1;
  }
  const std::vector<unsigned> ids = client.data_links().of_type("Generic");
  const bool found = ids.size() == 1 && client.data_links().name(ids[0]) == "loopback";
  client.stop();
  if (!found) {
    std::fprintf(stderr, "the Generic driver is not there\n");
    return 1;
  }
  std::printf("ostrel-core-ground %s: init, one driver, stop\n", OSTREL_VERSION_STRING);
  return 0;
}
