// The state folder of the Windows builds (run under Wine): made in the
// Windows folder with an access list that lets only SYSTEM, Administrators
// and the program's own user write, refused once others may write into it,
// and the one-run-at-a-time lock kept there.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/le_bytes.h"
#include "platform/nt_file.h"
#include "platform/nt_rtl.h"
#include "platform/run_lock.h"
#include "platform/state_folder.h"

namespace state_folder_test {

constexpr ULONG kDacl = 4;

HANDLE OpenFolder(const std::u16string& nt, ACCESS_MASK access) {
  std::u16string name = nt;
  while (!name.empty() && name.back() == u'\\') name.pop_back();
  UNICODE_STRING counted{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &counted, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  EXPECT_EQ(NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                         FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
            STATUS_SUCCESS);
  return h;
}

std::vector<uint8_t> Dacl(HANDLE h) {
  std::vector<uint8_t> sd(4096);
  ULONG needed = 0;
  EXPECT_EQ(NtQuerySecurityObject(h, kDacl, sd.data(), static_cast<ULONG>(sd.size()), &needed), STATUS_SUCCESS);
  return sd;
}

// The SIDs (as text) the folder's access list grants anything that writes.
std::vector<std::string> Writers(const std::vector<uint8_t>& sd) {
  std::vector<std::string> out;
  const uint32_t aclAt = LoadLe32(sd.data() + 16);
  if (aclAt == 0) return {"(no list)"};
  const uint16_t count = LoadLe16(sd.data() + aclAt + 4);
  size_t at = aclAt + 8;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t type = sd[at];
    const uint16_t size = LoadLe16(sd.data() + at + 2);
    const uint32_t mask = LoadLe32(sd.data() + at + 4);
    if (type == 0 && (mask & 0x10050156u)) {
      const uint8_t* sid = sd.data() + at + 8;
      std::string text = "S-1-" + std::to_string(sid[7]);
      for (int k = 0; k < sid[1]; ++k) text += "-" + std::to_string(LoadLe32(sid + 8 + 4 * k));
      out.push_back(text);
    }
    at += size;
  }
  return out;
}

TEST(StateFolder, ItsAccessListLetsOnlyTheProgramsOwnRightsWrite) {
  std::u16string nt;
  std::string problem;
  ASSERT_EQ(PlatformStateFolder(&nt, &problem), STATUS_SUCCESS) << problem;
  ASSERT_FALSE(nt.empty());
  EXPECT_EQ(nt.back(), u'\\');
  HANDLE h = OpenFolder(nt, READ_CONTROL);
  for (const std::string& sid : Writers(Dacl(h))) {
    // SYSTEM, Administrators, or a user of the machine (the program's own:
    // Wine's user, S-1-5-21-...)
    EXPECT_TRUE(sid == "S-1-5-18" || sid == "S-1-5-32-544" || sid.rfind("S-1-5-21-", 0) == 0) << sid;
  }
  NtClose(h);
}

// A folder others may write into cannot hold journals: the program says so
// and does not use it; given its own access list back, it serves again.
TEST(StateFolder, AFolderEverybodyMayWriteIsRefused) {
  std::u16string nt;
  ASSERT_EQ(PlatformStateFolder(&nt), STATUS_SUCCESS);
  HANDLE h = OpenFolder(nt, READ_CONTROL | WRITE_DAC);
  const std::vector<uint8_t> own = Dacl(h);
  // Everyone (S-1-1-0): full access, passed on to what the folder holds.
  std::vector<uint8_t> open = {1, 0, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,
                               2, 0, 28, 0, 1, 0, 0, 0,
                               0, 3, 20, 0, 0xFF, 0x01, 0x1F, 0x00, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  ASSERT_EQ(NtSetSecurityObject(h, kDacl, open.data()), STATUS_SUCCESS);
  std::string problem;
  EXPECT_NE(PlatformStateFolder(&nt, &problem), STATUS_SUCCESS);
  EXPECT_NE(problem.find("others than SYSTEM and Administrators may write into it"), std::string::npos) << problem;
  TPlatformRunLock lock;
  std::string why;
  EXPECT_EQ(lock.Acquire(&why), TPlatformRunLock::NO_STATE_FOLDER);
  // The folder and why it is refused; what it is for, the refusal that
  // shows this says (once).
  EXPECT_NE(why.find("Purgix is refused, as others than SYSTEM"), std::string::npos) << why;
  EXPECT_EQ(why.find("repair journal"), std::string::npos) << why;
  std::vector<uint8_t> back = own;
  ASSERT_EQ(NtSetSecurityObject(h, kDacl, back.data()), STATUS_SUCCESS);
  NtClose(h);
  EXPECT_EQ(PlatformStateFolder(&nt, &problem), STATUS_SUCCESS) << problem;
}

TEST(RunLock, OneRunAtATimeOnWindows) {
  TPlatformRunLock first, second;
  std::string why;
  ASSERT_EQ(first.Acquire(&why), TPlatformRunLock::HELD) << why;
  EXPECT_EQ(second.Acquire(&why), TPlatformRunLock::BUSY);
  first.Release();
  EXPECT_EQ(second.Acquire(&why), TPlatformRunLock::HELD) << why;
}

}  // namespace state_folder_test
