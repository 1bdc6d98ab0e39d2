// Puts a repaired copy in place of the original file in one step (a rename
// over it), so a user's file is either the old one or the repaired one.
#pragma once

#include "runtime/result_codes.h"

// target and replacement are DOS or NT paths on the same drive.
TResultCode ReplaceFileWith(const char16_t* target, const char16_t* replacement);
