// The families' shared fuzz checks (support/family_fuzz_harness.h) over
// fixed inputs, so every build runs them: each group's unchanged base
// files, the fuzz targets' seeds, and a fixed set of mutations aimed at the
// bytes the checks read (headers, entry code, trailers, signatures).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "remover/framework/remover.h"
#include "runtime/file.h"
#include "support/family_fuzz_harness.h"
#include "support/file_bytes.h"

namespace {

namespace fs = std::filesystem;

using family_fuzz::kGroups;

TEST(FamilyFuzzReplay, BaseFilesAndSeedsKeepEveryCheck) {
  for (const family_fuzz::TGroupInfo& g : kGroups) {
    // Every base file is infected: it ends repaired or deleted.
    for (int s = 0; s < g.Selectors; ++s) {
      const uint8_t selector = static_cast<uint8_t>(s);
      int32_t status = FS_NONE;
      EXPECT_EQ(family_fuzz::RunFuzzInput(g.Group, &selector, 1, &status), "") << g.Name << " base " << s;
      EXPECT_TRUE(status == FS_CLEANED || status == FS_DELETED) << g.Name << " base " << s << " ends " << status;
    }
    const fs::path seeds = fs::path(PURGIX_SOURCE_DIR) / "fuzz/corpus" / g.Name;
    for (const auto& seed : fs::directory_iterator(seeds)) {
      const std::vector<uint8_t> input = ReadFileBytes(seed.path().string());
      EXPECT_EQ(family_fuzz::RunFuzzInput(g.Group, input.data(), input.size()), "") << seed.path();
    }
  }
}

TEST(FamilyFuzzReplay, MutatedInfectedFilesKeepEveryCheck) {
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (const family_fuzz::TGroupInfo& g : kGroups) {
    for (int s = 0; s < 8; ++s) {
      std::vector<uint8_t> base;
      const family_fuzz::TInstall install = g.Group(static_cast<uint8_t>(s), &base);
      ASSERT_TRUE(install && !base.empty());
      for (int round = 0; round < 12; ++round) {
        std::vector<uint8_t> file = base;
        const int changes = 1 + static_cast<int>(next() % 4);
        for (int c = 0; c < changes; ++c) {
          // Where the checks look: the headers, the last 128 bytes, or anywhere.
          const uint32_t where = next() % 3;
          size_t at = next() % file.size();
          if (where == 0) at = next() % std::min<size_t>(file.size(), 0x400);
          if (where == 1) at = file.size() - 1 - next() % std::min<size_t>(file.size(), 128);
          file[at] = static_cast<uint8_t>(next());
        }
        EXPECT_EQ(family_fuzz::RunFamilyCase(install, file), "") << g.Name << " base " << s << " round " << round;
      }
    }
  }
}

// The checks catch what they are there for: a family that finds every file
// infected and repairs it the way each mode says.
struct TCarelessFamily {
  static inline char Mode = 0;
  static void CheckFile(TRemoverEx*, TRemoverDescriptor* d) {
    d->Status = FS_INFECTED;
    d->Action = RM_ACTION_CLEAN;
  }
  static TResultCode Clean(TRemoverEx*, TykBasFile* file) {
    const uint8_t zero[4] = {};
    int64_t size = 0;
    file->GetSize(&size);
    switch (Mode) {
      case '-': file->WriteAt(0xFFFFFFFF, zero, 4, nullptr, nullptr); return RC_CANNOT_CLEAN;
      case '>': file->WriteAt(size - 2, zero, 4, nullptr, nullptr); return 0;
      case '+': file->SetSize(size + 1); return 0;
      case 'h': file->WriteAt(0, zero, 4, nullptr, nullptr); return RC_CANNOT_CLEAN;
      case 'l': return 0;  // "repaired", and the check still finds it
      default: return RC_CANNOT_CLEAN;
    }
  }
  static TResultCode Install(TRemoverEx* remover) {
    TRemoverDescriptor d{};
    d.Size = sizeof d;
    d.CheckFile = CheckFile;
    d.Clean = Clean;
    return remover->InstallDescriptor(&d);
  }
};

TEST(FamilyFuzzReplay, TheChecksCatchCarelessRepairs) {
  const std::vector<uint8_t> file(0x1000, 0x41);
  struct TCase {
    char Mode;
    const char* Says;
  } cases[] = {
      {'-', "a write at offset -1"},
      {'>', "a write of 4 bytes at 4094 (the file had 4096 bytes)"},
      {'+', "the size set to 4097 (the file had 4096 bytes)"},
      {'h', "a repair that failed"},
      {'x', ""},
  };
  for (const TCase& c : cases) {
    TCarelessFamily::Mode = c.Mode;
    const std::string broken = family_fuzz::RunFamilyCase(TCarelessFamily::Install, file);
    if (*c.Says)
      EXPECT_NE(broken.find(c.Says), std::string::npos) << c.Mode << ": " << broken;
    else
      EXPECT_EQ(broken, "") << c.Mode;
  }
}

}  // namespace
