/*
 * Cuts the boot-time program's command line into arguments and judges whether a typed command
 * makes sense. SplitNativeCommandLine copies nothing: it writes zeros into the caller's buffer and
 * stores pointers into it, so that buffer must outlive argv. CheckRunArguments then goes through
 * such a vector, uses RunOptionOf to tell options from targets, and stops at the first problem
 * with a sentence for the user. IsHelpRequest has to be asked before that check, since RunOptionOf
 * knows none of the help words.
 */
#include "remover/boot/command_line.h"

#include "remover/framework/text_helpers.h"

namespace {

// Zero is left out, so the loops that skip blanks stop at the end of the string.
bool IsSkippable(char16_t c) { return c >= 1 && c <= 32; }

// Each comparison runs only if the one before it held, so a string shorter than four characters is
// not read past its zero.
bool StartsWithNtPrefix(const char16_t* s) {
  return s[0] == u'\\' && s[1] == u'?' && s[2] == u'?' && s[3] == u'\\';
}

// Ends a token that started at `p`: at the closing quote when quoted, else at
// the next blank. Returns where scanning goes on.
char16_t* EndToken(char16_t* p, bool quoted) {
  char16_t stop = quoted ? u'"' : u' ';
  while (*p && *p != stop) ++p;
  // At the end of the string p stays on the zero, so an unclosed quote takes the rest of the line
  // and the caller's loop then ends.
  if (*p) *p++ = 0;
  return p;
}

}  // namespace

int SplitNativeCommandLine(char16_t* commandLine, char16_t* argv[NATIVE_ARG_SLOTS], bool* overflow) {
  // Slots after the last argument stay null because of this; argv[0] belongs to the caller and is
  // kept.
  for (int i = 1; i < NATIVE_ARG_SLOTS; ++i) argv[i] = nullptr;
  if (overflow) *overflow = false;
  int count = 1;
  char16_t* p = commandLine;
  if (p) {
    while (IsSkippable(*p)) ++p;
    // The program's own token.
    if (*p == u'"') {
      p = EndToken(p + 1, true);
    } else {
      p = EndToken(p, false);
    }
    // With 33 slots count stops at 32, so slots 1 to 31 can be filled and slot 32 remains the
    // closing null.
    while (count < NATIVE_ARG_SLOTS - 1 && *p) {
      while (IsSkippable(*p)) ++p;
      // Blanks at the end of the line do not make an argument, whereas a quoted "" does make an
      // empty one.
      if (!*p) break;
      bool quoted = *p == u'"';
      char16_t* start = quoted ? p + 1 : p;
      p = EndToken(start, quoted);
      if (StartsWithNtPrefix(start)) start += 4;
      argv[count++] = start;
    }
    // Trailing blanks are skipped first, so that they do not count as arguments left over.
    if (overflow) {
      while (IsSkippable(*p)) ++p;
      *overflow = *p != 0;
    }
  }
  // Once more over every slot, the program path included.
  for (int i = 0; i < count; ++i) {
    // Only the pointer moves; the text is unchanged. An argument can lose two prefixes in all, one
    // above and one here, but argv[0] just this one.
    if (argv[i] && StartsWithNtPrefix(argv[i])) argv[i] += 4;
  }
  return count;
}

namespace {

bool IsAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// A path the scan can take: a drive ("X:"), a path below a drive root
// ("X:\..."), or the Windows folder ("\SystemRoot" and below).
bool IsWindowsPath(const char16_t* arg) {
  while (StartsWithNtPrefix(arg)) arg += 4;
  // "C:" and "C:\a" pass, but "C:a" does not, as it depends on a current folder.
  if (IsAsciiLetter(arg[0]) && arg[1] == u':') return arg[2] == 0 || arg[2] == u'\\';
  const char16_t kSystemRoot[] = u"\\SystemRoot";
  const size_t n = sizeof kSystemRoot / sizeof kSystemRoot[0] - 1;
  for (size_t i = 0; i < n; ++i) {
    // A shorter argument differs at its zero at the latest, so the loop does not read beyond it.
    if (FoldAscii(arg[i]) != FoldAscii(kSystemRoot[i])) return false;
  }
  // The name must end here: "\SystemRoot\x" passes, "\SystemRoot32" does not.
  return arg[n] == 0 || arg[n] == u'\\';
}

bool IsTargetWord(const char16_t* arg) {
  return EqualNoCaseAscii(arg, u"<all>") || EqualNoCaseAscii(arg, u"<windir>") ||
         EqualNoCaseAscii(arg, u"<appinitdlls>");
}

std::u16string Quoted(const char16_t* arg) { return u"\"" + std::u16string(arg) + u"\""; }

}  // namespace

TRunOption RunOptionOf(const char16_t* argument) {
  // The first character alone makes an argument an option, so a host path such as "/home/x" comes
  // back as RUN_OPTION_UNKNOWN; CheckRunArguments sorts those out by their slash.
  if (!argument || (argument[0] != u'-' && argument[0] != u'/')) return RUN_OPTION_NONE;
  const char16_t* name = argument + 1;
  if (EqualNoCaseAscii(name, u"noheal")) return RUN_OPTION_NOHEAL;
  if (EqualNoCaseAscii(name, u"silent")) return RUN_OPTION_SILENT;
  if (EqualNoCaseAscii(name, u"boot")) return RUN_OPTION_BOOT;
  if (EqualNoCaseAscii(name, u"log")) return RUN_OPTION_LOG;
  if (EqualNoCaseAscii(name, u"bootscript")) return RUN_OPTION_BOOTSCRIPT;
  return RUN_OPTION_UNKNOWN;
}

bool CheckRunArguments(int argc, char16_t* const* argv, std::u16string* problem, THostPathHint hostPathHint) {
  problem->clear();
  const auto hint = [hostPathHint](const char16_t* arg) -> std::u16string {
    // Without a function to ask, or for text without a leading '/', the hint is empty. Otherwise
    // it starts with a blank, so it can be appended to a finished sentence.
    if (!hostPathHint || arg[0] != u'/') return {};
    const std::u16string text = hostPathHint(arg);
    return text.empty() ? text : u" " + text;
  };
  for (int i = 1; i < argc; ++i) {
    // A null slot is handled as an empty argument, which is then refused as no target.
    const char16_t* arg = argv[i] ? argv[i] : u"";
    const TRunOption option = RunOptionOf(arg);
    if (option == RUN_OPTION_UNKNOWN) {
      if (arg[0] == u'/') {
        const std::u16string hinted = hint(arg);
        *problem = Quoted(arg) + u" is neither an option nor a Windows path." +
                   (hinted.empty() ? u" A host folder is scanned through the drive letter it is mapped to "
                                     u"(PURGIX_DRIVE_C=" + std::u16string(arg) + u", then C:\\)."
                                   : hinted);
      } else {
        *problem = u"Unknown option " + Quoted(arg) + u".";
      }
      return false;
    }
    if (option == RUN_OPTION_LOG || option == RUN_OPTION_BOOTSCRIPT) {
      const char16_t* what = option == RUN_OPTION_LOG ? u" needs the log's file name after it"
                                                      : u" needs the script's file name after it";
      const char16_t* value = i + 1 < argc ? argv[i + 1] : nullptr;
      // A value that starts with '/' is a host path more often than a
      // mistyped option: it is named as what was seen.
      const TRunOption valueOption = value ? RunOptionOf(value) : RUN_OPTION_NONE;
      // After "-log", both "-silent" and "/boot" mean the value was left out, whereas "/tmp/a.log"
      // is let through to the next test, which names it as a host path.
      if (!value || (valueOption != RUN_OPTION_NONE && !(valueOption == RUN_OPTION_UNKNOWN && value[0] == u'/'))) {
        *problem = arg + std::u16string(what) + u" (a Windows path such as C:\\purgix.log).";
        return false;
      }
      if (!IsWindowsPath(value)) {
        const char16_t* whose = option == RUN_OPTION_LOG ? u" takes the log's file name" : u" takes the script's file name";
        *problem = arg + std::u16string(whose) + u" as a Windows path such as C:\\purgix.log, not " +
                   (value[0] == u'/' ? u"the host path " : u"") + Quoted(value) + u"." + hint(value);
        return false;
      }
      // Steps over the value, which would otherwise be checked as a target of its own.
      ++i;
      continue;
    }
    if (option != RUN_OPTION_NONE) continue;
    if (!IsWindowsPath(arg) && !IsTargetWord(arg)) {
      *problem = Quoted(arg) + u" is not a target: name a Windows path (C:\\, C:\\folder, C:\\file.exe) "
                               u"or <all>, <windir>, <appinitdlls>.";
      return false;
    }
  }
  // A command without arguments also ends here and is accepted.
  return true;
}

bool IsHelpRequest(const char16_t* argument) {
  if (!argument) return false;
  return EqualNoCaseAscii(argument, u"-?") || EqualNoCaseAscii(argument, u"/?") ||
         EqualNoCaseAscii(argument, u"-h") || EqualNoCaseAscii(argument, u"-help") ||
         EqualNoCaseAscii(argument, u"--help");
}
