// File security and deletion helpers over the NT file calls: NT path making,
// access repair, attribute save and restore, deletion by every means, and
// deletion at the next restart.
#pragma once

#include "platform/nt_file.h"
#include "platform/nt_types.h"

// Fills `out` with a new buffer (free it with RtlFreeUnicodeString) holding
// the NT path of `path`: a path that starts with '\' and an ASCII letter, or
// with "\??\", is copied as it is; any other is converted as a DOS path. With
// `wide` false the path is 8-bit text, widened first. False when the path
// cannot be converted (out is then empty).
bool MakeNtPath(UNICODE_STRING* out, const void* path, bool wide);
