// Splitting of the boot-time program's command line into its argument vector.
#pragma once

#include <cstddef>
#include <string>

inline constexpr int NATIVE_ARG_SLOTS = 33;     // program path, 31 arguments, closing null
inline constexpr int NATIVE_MAX_ARGUMENTS = 31;

// Splits `commandLine` in place (terminators are written into it) and fills
// `argv[1..]` with pointers into it; argv[0] must already hold the program
// path. The first token (the program itself) is dropped. Arguments end at a
// blank (tabs do not end one) or, when quoted, at the closing quote; a
// leading "\??\" is removed from each argument. Returns the number of filled
// slots including argv[0]; the slot after the last argument is null. With
// `overflow`, tells whether arguments were left over after the last slot.
int SplitNativeCommandLine(char16_t* commandLine, char16_t* argv[NATIVE_ARG_SLOTS], bool* overflow = nullptr);

// The work routine's options: an argument that starts with '-' or '/',
// compared after that character without regard to case.
enum TRunOption {
  RUN_OPTION_NONE,  // not an option: a target (or an option's value)
  RUN_OPTION_NOHEAL,
  RUN_OPTION_SILENT,
  RUN_OPTION_BOOT,
  RUN_OPTION_LOG,         // takes the next argument as the log's name
  RUN_OPTION_BOOTSCRIPT,  // takes the next argument as the script's path
  RUN_OPTION_UNKNOWN,
};
TRunOption RunOptionOf(const char16_t* argument);

// Checks the arguments of a run typed by a user before anything is scanned
// (argv[1] to argv[argc - 1]): every option must be known, an option that
// takes a value must be followed by one that is a Windows path, and every
// other argument must be a target: a Windows path ("X:", "X:\...",
// "\SystemRoot\...", with an optional "\??\" before it) or one of "<all>",
// "<windir>", "<appinitdlls>". A mistyped command would otherwise scan,
// and heal, every drive. False with the reason in *problem.
// `hostPathHint`, when given, is asked of an argument that looks like a
// host path ("/..."), as a target or as an option's value: the sentence it
// answers (the Windows path the host path has where a drive holds it, or
// the drive setting that would reach it) ends the problem's text.
using THostPathHint = std::u16string (*)(const char16_t* hostPath);
bool CheckRunArguments(int argc, char16_t* const* argv, std::u16string* problem,
                       THostPathHint hostPathHint = nullptr);

// A request for the usage text: "-?", "/?", "-h", "-help" or "--help" (any
// letter case). Asked for before the arguments are checked, so it is never
// refused as an unknown option.
bool IsHelpRequest(const char16_t* argument);
