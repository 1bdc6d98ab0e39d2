/*
 * Writes boot script text from a template and reads it back. On the writing side, the values are
 * checked first and then put in place of the template's placeholders. On the reading side,
 * SeparateScriptLines must run first, because the section, line and key functions walk a list of
 * zero-terminated lines that an empty line closes. The path functions work out where the script of
 * a given program lies. No state is kept between calls.
 */
#include "remover/boot/boot_script_text.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "runtime/crt.h"
#include "runtime/file_security.h"

namespace {

bool HasLineBreak(std::u16string_view s) {
  return s.find(u'\r') != std::u16string_view::npos || s.find(u'\n') != std::u16string_view::npos;
}

// GetScriptKeys widens each byte again, so characters up to U+00FF survive the round trip: U+00E9
// is written as E9 and read as U+00E9.
void AppendLowBytes(std::string* out, std::u16string_view s) {
  for (char16_t c : s) out->push_back(static_cast<char>(c & 0xFF));
}

bool IsSafeTarget(std::u16string_view t) {
  if (HasLineBreak(t)) return false;
  // An empty target passes; it leaves a blank line, which SeparateScriptLines folds into the line
  // break before it.
  if (!t.empty() && (t[0] == u'[' || t[0] == u';')) return false;
  // A line with '=' is read as a key, never as a target.
  return t.find(u'=') == std::u16string_view::npos;
}

// Comparing sizes first makes this a whole-string match and keeps _strnicmp inside both views,
// which need not end in a zero.
bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || _strnicmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

bool ExpandBootScriptTemplate(std::string_view templ, const std::vector<std::u16string>& bootList,
                              std::u16string_view virusName, std::u16string_view logName,
                              std::u16string_view removerName, std::string* script) {
  // Every value is checked before output begins, so a refusal leaves *script untouched.
  if (HasLineBreak(virusName) || HasLineBreak(logName) || HasLineBreak(removerName)) return false;
  for (const std::u16string& target : bootList) {
    if (!IsSafeTarget(target)) return false;
  }
  std::string out;
  out.reserve(templ.size() + 64);
  for (size_t i = 0; i < templ.size(); ++i) {
    char c = templ[i];
    if (c == '\r') {
      out += "\r\n";
      // CR LF in the template is taken as one break, so it does not turn into two.
      if (i + 1 < templ.size() && templ[i + 1] == '\n') ++i;
      continue;
    }
    if (c == '\n') {
      out += "\r\n";
      continue;
    }
    if (c == '%') {
      std::string_view rest = templ.substr(i);
      if (rest.starts_with("%VirusName%")) {
        AppendLowBytes(&out, virusName);
        // One less than the placeholder's 11 characters, because the loop's ++i steps over the
        // last one; the other placeholders follow the same rule. Inserted text is not searched for
        // placeholders again.
        i += 10;
        continue;
      }
      if (rest.starts_with("%RemoverName%")) {
        AppendLowBytes(&out, removerName);
        i += 12;
        continue;
      }
      if (rest.starts_with("%LogFile%")) {
        AppendLowBytes(&out, logName);
        i += 8;
        continue;
      }
      if (rest.starts_with("%BootList%")) {
        for (const std::u16string& target : bootList) {
          AppendLowBytes(&out, target);
          out += "\r\n";
        }
        i += 9;
        continue;
      }
    }
    // A '%' that starts no known placeholder ends up here and is copied as it stands.
    out.push_back(c);
  }
  *script = std::move(out);
  return true;
}

std::u16string BootScriptPathFor(std::u16string_view programPath) {
  size_t nameStart = programPath.find_last_of(u"\\/");
  nameStart = nameStart == std::u16string_view::npos ? 0 : nameStart + 1;
  // A dot before the name belongs to a folder: in "C:\v1.2\tool" the dot is at 5 and the name
  // starts at 8, so the result is "C:\v1.2\tool.lst", while "C:\tool.exe" gives "C:\tool.lst".
  size_t dot = programPath.rfind(u'.');
  std::u16string path(dot == std::u16string_view::npos || dot < nameStart ? programPath
                                                                          : programPath.substr(0, dot));
  path += u".lst";
  return path;
}

bool BootScriptBesideProgram(std::u16string_view programPath, std::u16string* scriptPath) {
  auto isLetter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
  bool drivePath = programPath.size() > 3 && isLetter(programPath[0]) && programPath[1] == u':' &&
                   programPath[2] == u'\\';
  // IsNtPath takes a zero-terminated string, which a view does not promise, hence the copy.
  const std::u16string text(programPath);
  bool ntPath = programPath.size() > 2 && IsNtPath(text.c_str());
  if (!drivePath && !ntPath) return false;
  char16_t last = programPath.back();
  if (last == u'\\' || last == u'/') return false;
  *scriptPath = BootScriptPathFor(programPath);
  return true;
}

void SeparateScriptLines(std::string* text) {
  std::string out;
  out.reserve(text->size() + 2);
  bool inBreak = false;
  for (char c : *text) {
    if (c == '\r' || c == '\n') {
      // One zero per run of breaks: a second one for the LF of CR LF would make an empty line,
      // which the readers take as the end of the script.
      if (!inBreak) out.push_back('\0');
      inBreak = true;
    } else {
      out.push_back(c);
      inBreak = false;
    }
  }
  // The first zero ends the last line and the second is the closing empty line: "A\r\nB" becomes
  // A, 0, B, 0, 0.
  out.push_back('\0');
  out.push_back('\0');
  *text = std::move(out);
}

TScriptSection ScriptSectionOf(std::string_view line) {
  static constexpr const char* kNames[] = {"[ScanFiles]",  "[CopyFile]",      "[FullAccess]",
                                           "[DeleteFile]", "[DeleteService]", "[RegSetValue]"};
  for (int i = 0; i < 6; ++i) {
    // The index is cast straight to the enum, so kNames must keep the order of TScriptSection.
    if (AsciiEqualNoCase(line, kNames[i])) return static_cast<TScriptSection>(i);
  }
  return kSectionNone;
}

const char* NextScriptLine(const char* line) {
  if (!line || !*line) return nullptr;
  // From the last line this leads to the closing empty line, and only from there to null, which is
  // why the loops test both line and *line.
  return line + std::strlen(line) + 1;
}

TResultCode GetScriptKeys(const char* lines, TScriptKey* keys, size_t keyCount) {
  for (size_t k = 0; k < keyCount; ++k) {
    if (keys[k].Type == 1) {
      if (keys[k].Integer) *keys[k].Integer = 0;
    } else if (keys[k].Type == 2) {
      if (keys[k].Text) keys[k].Text[0] = 0;
    } else {
      return RC_INVALID_PARAMETER;
    }
  }
  // Later lines overwrite earlier ones, so when a key is repeated its last value counts.
  for (const char* line = lines; line && *line && *line != '['; line = NextScriptLine(line)) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    for (size_t k = 0; k < keyCount; ++k) {
      size_t n = std::strlen(keys[k].Key);
      if (std::strncmp(p, keys[k].Key, n) != 0) continue;
      // Keeps a short key from matching a longer one: "Value" is not taken from "ValueName=Run",
      // as an 'N' follows it.
      if (std::isalnum(static_cast<unsigned char>(p[n]))) continue;
      const char* v = p + n;
      while (*v == ' ' || *v == '\t' || *v == '=') ++v;
      if (keys[k].Type == 1) {
        // Text that does not start with a number gives 0, the same as a missing key.
        if (keys[k].Integer) *keys[k].Integer = static_cast<int32_t>(std::strtol(v, nullptr, 10));
      } else if (keys[k].Text) {
        size_t i = 0;
        for (; v[i] && i < SCRIPT_VALUE_CHARS - 1; ++i)
          keys[k].Text[i] = static_cast<unsigned char>(v[i]);
        keys[k].Text[i] = 0;
      }
      break;
    }
  }
  return 0;
}
