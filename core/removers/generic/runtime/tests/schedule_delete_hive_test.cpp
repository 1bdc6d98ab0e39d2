// Deletion at the next start, end to end over a generated SYSTEM hive:
// PendingFileRenameOperations as Windows will read it, checked with hivexget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/nt_registry.h"
#include "runtime/file_security.h"
#include "support/hive_writer.h"
#include "support/registry_ops.h"

namespace {

using namespace registry_ops;
using hive_writer::ReadFileBytes;
using hive_writer::RunTool;
using hive_writer::THiveTree;

const std::u16string kScheduleDeleteHiveSystem = u"\\Registry\\Machine\\SYSTEM";

// The UTF-16 bytes of texts that each end in a zero character.
std::vector<uint8_t> Texts(std::initializer_list<std::u16string_view> texts) {
  std::vector<uint8_t> bytes;
  for (std::u16string_view t : texts) {
    std::vector<uint8_t> b = Utf16Bytes(t);
    bytes.insert(bytes.end(), b.begin(), b.end());
    bytes.push_back(0);
    bytes.push_back(0);
  }
  return bytes;
}

// hivexget's own reading of the value, as bytes.
std::vector<uint8_t> PendingAsHivexSeesIt(const std::string& hive, const std::string& controlSet) {
  hive_writer::TToolResult r = RunTool({"hivexget", hive, "\\" + controlSet + "\\Control\\Session Manager"});
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  const std::string prefix = "\"PendingFileRenameOperations\"=hex(7):";
  const size_t at = r.Output.find(prefix);
  std::vector<uint8_t> bytes;
  if (at == std::string::npos) return bytes;
  for (size_t i = at + prefix.size(); i + 1 < r.Output.size() && r.Output[i] != '\n'; i += 3)
    bytes.push_back(static_cast<uint8_t>(std::stoul(r.Output.substr(i, 2), nullptr, 16)));
  return bytes;
}

class ScheduleDeleteHive : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char16_t* set : {u"\\ControlSet001", u"\\ControlSet002"})
      ASSERT_EQ(CreatePath(kScheduleDeleteHiveSystem + set + u"\\Control\\Session Manager"), STATUS_SUCCESS);
    ASSERT_EQ(CreatePath(kScheduleDeleteHiveSystem + u"\\Select"), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(kScheduleDeleteHiveSystem + u"\\Select", u"Current", 2), STATUS_SUCCESS);
  }
  const std::u16string SessionManager = kScheduleDeleteHiveSystem + u"\\ControlSet002\\Control\\Session Manager";
  THiveTree tree;
};

TEST_F(ScheduleDeleteHive, ValuesGetTheFileAsADeletePairAfterWhatTheyHeld) {
  struct Case {
    const char* Name;
    bool Exists;
    std::vector<uint8_t> Before;
    std::vector<uint8_t> After;
  };
  const std::vector<Case> cases = {
      {"no value yet", false, {}, Texts({u"\\??\\C:\\x", u"", u""})},
      {"a rename and its closing text", true, Texts({u"\\??\\C:\\a", u"\\??\\C:\\b", u""}),
       Texts({u"\\??\\C:\\a", u"\\??\\C:\\b", u"\\??\\C:\\x", u"", u""})},
      {"a delete pair without closing text", true, Texts({u"\\??\\C:\\a", u""}),
       Texts({u"\\??\\C:\\a", u"", u"\\??\\C:\\x", u"", u""})},
      {"empty list", true, Texts({u""}), Texts({u"\\??\\C:\\x", u"", u""})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HANDLE key = nullptr;
    ASSERT_EQ(Open(SessionManager, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    UNICODE_STRING name = Counted(u"PendingFileRenameOperations");
    NtDeleteValueKey(key, &name);
    NtClose(key);
    if (c.Exists) {
      ASSERT_EQ(SetValue(SessionManager, u"PendingFileRenameOperations", REG_MULTI_SZ, c.Before.data(),
                         c.Before.size()),
                STATUS_SUCCESS);
    }
    ASSERT_TRUE(ScheduleDeleteOnReboot(u"C:\\x"));
    ULONG type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(Query(SessionManager, u"PendingFileRenameOperations", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(type, REG_MULTI_SZ);
    EXPECT_EQ(data, c.After);
    EXPECT_EQ(PendingAsHivexSeesIt(tree.SystemHive, "ControlSet002"), c.After);
  }
  // The control set that Select\Current does not name is left alone.
  EXPECT_EQ(RunTool({"hivexget", tree.SystemHive, "\\ControlSet001\\Control\\Session Manager"}).Output, "");
}

TEST_F(ScheduleDeleteHive, AValueItCannotReadWhollyIsNeverOverwritten) {
  // Malware leaves lists whose last text has no terminator, or a source
  // without its target; appending would cut or change what is there.
  const std::vector<std::vector<uint8_t>> values = {
      Utf16Bytes(u"\\??\\C:\\a"),
      Texts({u"\\??\\C:\\a"}),
      {0x41},
  };
  for (const std::vector<uint8_t>& value : values) {
    ASSERT_EQ(SetValue(SessionManager, u"PendingFileRenameOperations", REG_MULTI_SZ, value.data(), value.size()),
              STATUS_SUCCESS);
    const std::vector<uint8_t> before = ReadFileBytes(tree.SystemHive);
    EXPECT_FALSE(ScheduleDeleteOnReboot(u"C:\\x"));
    EXPECT_EQ(ReadFileBytes(tree.SystemHive), before);
  }
}

TEST_F(ScheduleDeleteHive, WithoutTheSessionManagerKeyNothingIsCreated) {
  ASSERT_EQ(SetDword(kScheduleDeleteHiveSystem + u"\\Select", u"Current", 3), STATUS_SUCCESS);
  const std::vector<uint8_t> before = ReadFileBytes(tree.SystemHive);
  EXPECT_FALSE(ScheduleDeleteOnReboot(u"C:\\x"));
  EXPECT_EQ(ReadFileBytes(tree.SystemHive), before);
}

}  // namespace
