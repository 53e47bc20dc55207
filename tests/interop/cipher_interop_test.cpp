// The library's encrypted text form against the independent Python implementation of the test
// tree (tests/sim/ostrel_cipher.py), which the vehicle simulator also uses: each side must read
// what the other writes, and with the same system zlib both write the same bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "aes_cipher.h"
#include "build_config.h"

namespace {

// The exit code stays -1 when the child could not be started or did not exit by itself, so such a
// run matches neither the 0 nor the 1 the tests expect.
struct PythonResult {
  int exit_code = -1;
  std::string out;
};

// Runs the Python form with input on its standard input (from a file, so no pipe can fill up).
PythonResult run_python_cipher(const std::string& direction, const std::string& key,
                               const std::string& salt_hex, const std::string& input) {
  PythonResult result;
  char input_path[] = "/tmp/ostrel_cipher_input_XXXXXX";
  const int input_fd = ::mkstemp(input_path);
  if (input_fd < 0) return result;
  ::unlink(input_path);
  // The file has no name any more and lives only as long as a descriptor refers to it, so no
  // return path has to remove it. The offset goes back to 0 because the child shares it and would
  // otherwise start reading at the end of the input.
  if (::write(input_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
      ::lseek(input_fd, 0, SEEK_SET) != 0) {
    ::close(input_fd);
    return result;
  }
  int out_pipe[2];
  // Close-on-exec applies to the two original pipe ends only; the copies that dup2 makes in the
  // child do not carry the flag and stay open in Python.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(input_fd);
    return result;
  }
  const std::string script = std::string(OSTREL_TEST_SIM_DIR) + "/ostrel_cipher.py";
  // The key is joined to its option in one argument, so an empty key or one with spaces arrives
  // whole; no shell splits the words.
  std::vector<std::string> argv = {OSTREL_TEST_PYTHON, script, direction, "--key=" + key, "--salt", salt_hex};
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must not change from here on. Building both
  // before the fork leaves the child nothing to allocate.
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  // The child leaves through _exit when exec fails, so it does not run the test program's exit
  // handlers or flush its buffers a second time; 127 then tells this case from the script's own
  // codes.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(input_fd, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(input_fd);
  ::close(out_pipe[1]);
  // The parent has already closed its write end. While it held one, the read loop below would
  // never see the end of the output.
  if (pid < 0) {
    ::close(out_pipe[0]);
    return result;
  }
  char buffer[65536];
  ssize_t n;
  // The output is drained before waitpid, since a child that writes more than the pipe holds would
  // block and never exit.
  while ((n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0)
    result.out.append(buffer, static_cast<size_t>(n));
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string pairing_file_text() {
  // Five records in the pairing file's styled form.
  std::string text = "[\n";
  for (int i = 0; i < 5; ++i) {
    text += "\t{\n\t\t\"auto_connect\" : " + std::string(i == 0 ? "true" : "false") + ",\n";
    text +=
        "\t\t\"drivers\" : \n\t\t[\n\t\t\t{\n\t\t\t\t\"encryption_key\" : \"k" + std::to_string(i) + "\",\n";
    text += "\t\t\t\t\"local_ip\" : \"10.223.0." + std::to_string(10 + i) + "\",\n";
    text += "\t\t\t\t\"remote_ip\" : \"10.223.1." + std::to_string(20 + i) + "\",\n";
    text += "\t\t\t\t\"type\" : \"DoodleLabs\"\n\t\t\t}\n\t\t],\n";
    text += "\t\t\"machine_name\" : \"vehicle-" + std::to_string(i) + "\"\n\t}" + (i < 4 ? ",\n" : "\n");
  }
  return text + "]\n";
}

std::string hex_of(uint64_t salt) {
  // Sixteen digits and the closing NUL fill the array exactly. Leading zeros are kept:
  // 0x0123456789ABCDEF gives "0123456789abcdef".
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(salt));
  return text;
}

struct InteropKey {
  std::string text;
  uint64_t salt;
};

// GoogleTest finds this by argument lookup and prints the salt instead of the raw bytes of the
// parameter.
void PrintTo(const InteropKey& key, std::ostream* out) { *out << "salt " << hex_of(key.salt); }

class CipherInteropTest : public ::testing::TestWithParam<InteropKey> {};

TEST_P(CipherInteropTest, LibraryAndPythonReadEachOtherByteForByte) {
  const InteropKey& key = GetParam();
  // Besides the empty text there are 10000 equal bytes, which compress strongly, and a text with
  // UTF-8 sequences of two, three and four bytes.
  const std::vector<std::string> texts = {
      "",
      "null\n",
      R"({"request":"status","machine_name":"veh1","drivers":[{"local_id":2,"remote_id":7}]})",
      pairing_file_text(),
      std::string(10000, 'a'),
      "Station de sol \xc3\xa9quipe \xe2\x9c\x88 \xf0\x9f\x9b\xb0 \xe6\x97\xa0\xe4\xba\xba\xe6\x9c\xba",
  };
  AesCipher cipher;
  cipher.set_key(key.text, key.salt);
  for (const std::string& text : texts) {
    SCOPED_TRACE("text of " + std::to_string(text.size()) + " bytes");
    const std::string ours = cipher.encrypt(text);
    ASSERT_FALSE(ours.empty());

    const PythonResult decrypted = run_python_cipher("decrypt", key.text, hex_of(key.salt), ours);
    // The exit code is checked first because a failed run also has empty output, which would match
    // the empty text.
    ASSERT_EQ(decrypted.exit_code, 0);
    EXPECT_EQ(decrypted.out, text);

    const PythonResult encrypted = run_python_cipher("encrypt", key.text, hex_of(key.salt), text);
    ASSERT_EQ(encrypted.exit_code, 0);
    EXPECT_EQ(encrypted.out, ours);  // both through the system's zlib at level 9
    EXPECT_EQ(cipher.decrypt(encrypted.out), text);
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, CipherInteropTest,
                         ::testing::Values(InteropKey{"secret", default_cipher_salt()},
                                           InteropKey{"", 0x0123456789ABCDEFull},
                                           InteropKey{"k\xe2\x82\xac y with spaces", 0xfedcba9876543210ull}),
                         [](const ::testing::TestParamInfo<InteropKey>& info) {
                           // Tests are named by index, since the keys hold spaces and non-ASCII
                           // characters that a test name may not contain.
                           return std::to_string(info.index);
                         });

TEST(CipherInteropPythonTest, MeetsTheKnownAnswersAndRejectsAWrongKey) {
  const std::string salt = "0123456789ABCDEF";
  EXPECT_EQ(run_python_cipher("encrypt", "secret", salt, "null\n").out, "29/eeJ+G8f7tb/DvFGcolu==");
  EXPECT_EQ(run_python_cipher("encrypt", "", salt, "null\n").out, "K1zOP5PWuePalWNUDvPHKg==");
  // This input decrypts to the empty text, so the output alone looks like a failure; the exit code
  // of the second run tells them apart.
  EXPECT_EQ(run_python_cipher("decrypt", "secret", salt, "+bAebG9QZyhUIMODh/DguB==").out, "");
  EXPECT_EQ(run_python_cipher("decrypt", "secret", salt, "+bAebG9QZyhUIMODh/DguB==").exit_code, 0);

  AesCipher cipher;
  cipher.set_key("secret");
  const std::string ours = cipher.encrypt("{}");
  // The key differs in the case of one letter and the salt by one, and each alone must end in exit
  // code 1.
  EXPECT_EQ(run_python_cipher("decrypt", "Secret", hex_of(default_cipher_salt()), ours).exit_code, 1);
  EXPECT_EQ(run_python_cipher("decrypt", "secret", hex_of(default_cipher_salt() + 1), ours).exit_code, 1);
}

}  // namespace
