// SHA-256 against the standard's own examples and, on Linux, against the
// host's sha256sum for lengths around the block and padding edges, fed in
// pieces of every size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/sha256.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

std::string Hex(const TSha256Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

TEST(Sha256, TheStandardsExamples) {
  struct Case {
    std::string Input;
    const char* Digest;
  } const cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(Sha256Of(c.Input.data(), c.Input.size())), c.Digest);
}

#ifndef _WIN32
TEST(Sha256, AgreesWithTheHostsToolInAnyPieces) {
  std::FILE* probe = std::fopen("/usr/bin/sha256sum", "rb");
  if (!probe) GTEST_SKIP() << "no sha256sum here";
  std::fclose(probe);
  for (size_t length : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 70001u}) {
    std::vector<uint8_t> data(length);
    uint32_t x = static_cast<uint32_t>(length) * 2654435761u;
    for (uint8_t& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    char name[] = "/tmp/purgix-sha-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    std::FILE* tool = popen((std::string("/usr/bin/sha256sum ") + name).c_str(), "r");
    ASSERT_NE(tool, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, tool), nullptr);
    pclose(tool);
    unlink(name);
    const std::string expected(line, 64);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{100}, length}) {
      TSha256 h;
      for (size_t at = 0; at < length; at += piece) h.Add(data.data() + at, std::min(piece, length - at));
      EXPECT_EQ(Hex(h.Finish()), expected) << length << " bytes in pieces of " << piece;
    }
  }
}
#endif

}  // namespace
