// Boot-screen text output.
//
// NtDisplayString shows UTF-16 text on the console. The POSIX back end writes
// it to standard output as UTF-8, straight to the file descriptor with no
// buffering, so a progress line ending in "\r" shows at once. Tests can take
// the text instead with PlatformSetDisplaySink.
#pragma once

#include <functional>
#include <string_view>

#include "platform/nt_types.h"

// Shows text->Length / 2 characters of text->Buffer. STATUS_INVALID_PARAMETER
// for a null string or a null buffer with a non-zero length; an empty string
// shows nothing and succeeds; STATUS_UNSUCCESSFUL when the output failed.
NTSTATUS NtDisplayString(UNICODE_STRING* text);

// Every NtDisplayString text goes to `sink` instead of standard output until
// the sink is reset by passing null.
using TPlatformDisplaySink = std::function<void(std::u16string_view text)>;
void PlatformSetDisplaySink(TPlatformDisplaySink sink);
