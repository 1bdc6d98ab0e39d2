// The work routine of one run and the boot-time stand-ins for what only the
// Win32 program can do (boot-run set-up, boot image, live-system checks).
#pragma once

#include <cstdint>

#include "runtime/result_codes.h"

struct TRemoverTableRow;

// Boot-run set-up: 0 on success, else an error number shown to the user.
// The boot-time program cannot schedule a boot run; its set-up says so with
// ERROR_NOT_SUPPORTED rather than claiming success.
uint32_t SetupBootRun(const char16_t* shortName, const char* script);
inline constexpr uint32_t BOOT_RUN_NOT_SUPPORTED = 50;
// The program that can install a boot run (and tests) puts its own set-up in
// place; null puts the boot-time answer back. Returns the previous one.
using TBootRunSetup = uint32_t (*)(const char16_t* shortName, const char* script);
TBootRunSetup SetBootRunSetup(TBootRunSetup setup);
// Whether a boot image is available to install: never in the boot-time
// program; the program that carries boot images puts its own check in place
// (null puts the boot-time answer back). Returns the previous one.
bool IsBootImageAvailable();
using TBootImageCheck = bool (*)();
TBootImageCheck SetBootImageCheck(TBootImageCheck check);
// Where the Win32 program drops its menu when a script or special run
// begins; nothing to do on the boot console.
void OnScriptOrSpecialRunBegins();
// The Win32 program puts its own step there (null: none); returns the previous.
using TRunBeginsHook = void (*)();
TRunBeginsHook SetScriptOrSpecialRunHook(TRunBeginsHook hook);

inline constexpr uint32_t LOG_NAME_CHARS = 64;  // 63 characters and a zero
