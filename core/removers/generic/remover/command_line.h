// Splitting of the boot-time program's command line into its argument vector.
#pragma once

#include <cstddef>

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
