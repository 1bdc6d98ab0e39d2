// What a Windows run that did not get the run lock shows before it ends
// with 3: the boot-time image on its screen, the Win32 program in an error
// box. (No NT types here: the Win32 program includes it beside windows.h.)
#pragma once

#include <string>

#include "platform/run_lock.h"

// held: what TPlatformRunLock::Acquire answered; why: its reason.
std::u16string RunLockRefusal(TPlatformRunLock::TResult held, const std::string& why);
