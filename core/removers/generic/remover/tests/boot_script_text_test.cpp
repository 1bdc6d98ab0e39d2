/*
 * Checks the text side of boot scripts in both directions: filling a template to make a script,
 * and taking a script apart again. Between the two stands the rule that derives a script's path
 * from a program's path. For reading, SeparateScriptLines must first rewrite the text in place as
 * a list of zero-terminated lines; NextScriptLine and GetScriptKeys then walk that list. The tests
 * for keys go through the Read helper, which does both steps and collects the results in a Keys
 * record.
 */
#include "remover/boot/boot_script_text.h"
#include "remover/framework/text_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {


TEST(BootScriptTemplate, DefaultTemplateWithTwoTargets) {
  std::string script;
  ASSERT_TRUE(ExpandBootScriptTemplate(DEFAULT_BOOT_SCRIPT_TEMPLATE, {u"C:\\", u"D:\\"},
                                       u"Win32/Virut", u"", u"", &script));
  // Each target gets a line of its own, and an empty log name still leaves the "LogFile=" key in
  // place.
  EXPECT_EQ(script, "[ScanFiles]\r\nVirusName=Win32/Virut\r\nLogFile=\r\nC:\\\r\nD:\\\r\n\r\n");
}

TEST(BootScriptTemplate, LineEndsAndPlaceholders) {
  struct Case {
    const char* templ;
    const char* expected;
  } const cases[] = {
      {"a\r\nb\rc\nd", "a\r\nb\r\nc\r\nd"},
      {"%RemoverName%|%LogFile%|%Other%|100%", "|C:\\log.txt|%Other%|100%"},
      {"%VirusName%%VirusName%", "Win32/SalityWin32/Sality"},
      {"%", "%"},
      {"%BootList", "%BootList"},
      {"", ""},
  };
  // A lone CR, a lone LF and a CRLF pair each become one CRLF. Unknown names and unclosed percent
  // signs stay as written, and in "%VirusName%%VirusName%" the percent sign that closes the first
  // name does not open the second.
  for (const Case& c : cases) {
    std::string script;
    ASSERT_TRUE(ExpandBootScriptTemplate(c.templ, {}, u"Win32/Sality", u"C:\\log.txt", u"", &script));
    EXPECT_EQ(script, c.expected) << c.templ;
  }
}

TEST(BootScriptTemplate, ValuesCannotInjectLinesOrSections) {
  struct Case {
    std::vector<std::u16string> targets;
    std::u16string logName;
  } const refused[] = {
      {{u"C:\\x\r\n[DeleteFile]"}, u""},
      {{u"C:\\x\n"}, u""},
      {{u"[DeleteFile]"}, u""},
      {{u";comment"}, u""},
      {{u"FileName=C:\\boot.ini"}, u""},
      {{u"C:\\"}, u"C:\\log\r\n[DeleteFile]\r\nFileName=C:\\boot.ini"},
  };
  // A value is refused when it holds a line break, or when a target's line would read as a
  // section, a comment or a key, since the script reader could not tell it from real script text.
  for (const Case& c : refused) {
    std::string script = "untouched";
    EXPECT_FALSE(ExpandBootScriptTemplate(DEFAULT_BOOT_SCRIPT_TEMPLATE, c.targets, u"Win32/Virut",
                                          c.logName, u"", &script));
    // The output is written only on success, so a caller's string survives a refusal.
    EXPECT_EQ(script, "untouched");
  }
  std::string script;
  EXPECT_TRUE(ExpandBootScriptTemplate(DEFAULT_BOOT_SCRIPT_TEMPLATE, {u"C:\\a[1]\\b%c%"},
                                       u"Win32/Virut", u"C:\\=odd.log", u"", &script))
      << "brackets and percent signs inside a path are harmless";
}

TEST(BootScriptPath, ScriptLiesBesideTheProgramInItsOwnFolder) {
  struct Case {
    const char16_t* program;
    const char16_t* script;  // null: no script is looked for
  } const cases[] = {
      {u"C:\\Windows\\system32\\zqvirut.nt", u"C:\\Windows\\system32\\zqvirut.lst"},
      {u"C:\\Windows\\system32\\zqvirut", u"C:\\Windows\\system32\\zqvirut.lst"},
      {u"C:\\tools.d\\zqvirut", u"C:\\tools.d\\zqvirut.lst"},
      {u"C:\\tools.d\\zqvirut.a.nt", u"C:\\tools.d\\zqvirut.a.lst"},
      {u"\\SystemRoot\\System32\\zqvirut.nt", u"\\SystemRoot\\System32\\zqvirut.lst"},
      {u"\\??\\C:\\zqvirut", u"\\??\\C:\\zqvirut.lst"},
      {u"\\opt\\tools.d\\zqvirut", u"\\opt\\tools.d\\zqvirut.lst"},
      {u"zqvirut", nullptr},
      {u"zqvirut.nt", nullptr},
      {u"tools\\zqvirut.nt", nullptr},
      {u"C:zqvirut.nt", nullptr},
      {u"\\1st\\zqvirut", nullptr},
      {u"\\\\server\\share\\zqvirut.nt", nullptr},
      {u"C:\\Windows\\", nullptr},
      {u"C:\\", nullptr},
      {u"", nullptr},
  };
  // The program path must be absolute and end in a file name. Only a dot after the last backslash
  // starts an extension, so "C:\tools.d\zqvirut" gains ".lst" and "zqvirut.a.nt" loses just ".nt".
  for (const Case& c : cases) {
    std::u16string script = u"untouched";
    bool found = BootScriptBesideProgram(c.program, &script);
    std::string name(c.program, c.program + WideLength(c.program));
    EXPECT_EQ(found, c.script != nullptr) << name;
    if (c.script && found) {
      EXPECT_TRUE(script == c.script) << name;
    }
  }
}

TEST(BootScriptPath, OptionPathKeepsFolderDots) {
  // Cutting at the last dot of the whole path would give "C:\a.lst", a script in another folder.
  EXPECT_EQ(BootScriptPathFor(u"C:\\a.b\\run"), u"C:\\a.b\\run.lst");
  EXPECT_EQ(BootScriptPathFor(u"C:\\a.b\\run.txt"), u"C:\\a.b\\run.lst");
  EXPECT_EQ(BootScriptPathFor(u"run"), u"run.lst") << "a name given on the command line may be relative";
}

TEST(BootScriptLines, AnyRunOfCrAndLfIsOneLineEnd) {
  for (const char* text : {"a\r\nb\r\n", "a\nb\n", "a\rb\r", "a\r\n\r\n\nb"}) {
    std::string s = text;
    // The five line-end characters in the last text must collapse into one; an empty line left
    // between "a" and "b" would look like the end of the list. The line pointers below point into
    // s, so it must not change while they are in use.
    SeparateScriptLines(&s);
    const char* line = s.c_str();
    EXPECT_STREQ(line, "a") << text;
    line = NextScriptLine(line);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "b") << text;
    line = NextScriptLine(line);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "") << "the list ends with an empty line";
    EXPECT_EQ(NextScriptLine(line), nullptr);
  }
}

TEST(BootScriptSections, NamesMatchWholeLineInAnyCase) {
  EXPECT_EQ(ScriptSectionOf("[ScanFiles]"), kSectionScanFiles);
  EXPECT_EQ(ScriptSectionOf("[scanfiles]"), kSectionScanFiles);
  EXPECT_EQ(ScriptSectionOf("[REGSETVALUE]"), kSectionRegSetValue);
  EXPECT_EQ(ScriptSectionOf("[DeleteService]"), kSectionDeleteService);
  // One trailing blank is enough to make the line no section at all.
  EXPECT_EQ(ScriptSectionOf("[ScanFiles] "), kSectionNone);
  EXPECT_EQ(ScriptSectionOf("[Unknown]"), kSectionNone);
}

// The text buffers start uninitialised, so GetScriptKeys must end even an absent key's text with a
// zero. The number starts at -1 so that a 0 proves it was written.
struct Keys {
  char16_t keyName[SCRIPT_VALUE_CHARS];
  char16_t valueName[SCRIPT_VALUE_CHARS];
  char16_t value[SCRIPT_VALUE_CHARS];
  int32_t number = -1;
};

TResultCode Read(const char* text, Keys* k) {
  static std::string lines;
  lines = text;
  SeparateScriptLines(&lines);
  // Type 2 stores text through the last pointer and type 1 an integer through the third field; the
  // pointer not used is null.
  TScriptKey keys[] = {{"KeyName", 2, nullptr, k->keyName},
                       {"ValueName", 2, nullptr, k->valueName},
                       {"Value", 2, nullptr, k->value},
                       {"Number", 1, &k->number, nullptr}};
  return GetScriptKeys(lines.c_str(), keys, 4);
}

TEST(BootScriptKeys, ValueIsRecognisedAfterValueNameFailsOnTheLine) {
  Keys k;
  // "Value" is also the start of "ValueName", so a match on the first five letters is not enough:
  // the name must end there.
  ASSERT_EQ(Read("KeyName=Software\\Test\nValueName=Run\nValue=x\n", &k), 0);
  EXPECT_EQ(std::u16string(k.keyName), u"Software\\Test");
  EXPECT_EQ(std::u16string(k.valueName), u"Run");
  EXPECT_EQ(std::u16string(k.value), u"x");
  EXPECT_EQ(k.number, 0) << "a missing integer key reads as 0";
}

TEST(BootScriptKeys, SpacingCaseAndSectionEnd) {
  Keys k;
  // Blanks around the name and the extra "=" are skipped, leaving "v1", which the later
  // "keyname=lower" does not replace.
  ASSERT_EQ(Read(" \tKeyName \t= =v1\nkeyname=lower\nValuex=no\nNumber=42\n[CopyFile]\nValue=late\n", &k), 0);
  EXPECT_EQ(std::u16string(k.keyName), u"v1");
  EXPECT_EQ(std::u16string(k.value), u"") << "Valuex is not Value; keys after '[' are not read";
  EXPECT_EQ(k.number, 42);
}

TEST(BootScriptKeys, LongValuesAreCutAt259AndBytesWidened) {
  // Of 400 characters 259 are kept, leaving room for the closing zero, and the cut still counts as
  // success.
  std::string text = "Value=" + std::string(400, 'a') + "\n";
  Keys k;
  ASSERT_EQ(Read(text.c_str(), &k), 0);
  EXPECT_EQ(std::u16string(k.value).size(), 259u);
  // Where char is signed, widening the byte 0xE9 directly would give 0xFFE9.
  ASSERT_EQ(Read("Value=\xE9t\xE9\n", &k), 0);
  EXPECT_EQ(k.value[0], 0xE9) << "8-bit characters widen without sign extension";
}

TEST(BootScriptKeys, UnknownTypeIsRefused) {
  std::string lines = "Value=x";
  SeparateScriptLines(&lines);
  char16_t out[SCRIPT_VALUE_CHARS];
  TScriptKey keys[] = {{"Value", 3, nullptr, out}};
  // The key does match the line; it is the type 3 that makes the call fail.
  EXPECT_EQ(GetScriptKeys(lines.c_str(), keys, 1), RC_INVALID_PARAMETER);
}

}  // namespace
