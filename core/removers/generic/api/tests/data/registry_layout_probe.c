/* Offsets of the native registry information records as the mingw-w64
   driver headers declare them; compiled, not run. The test finds the array
   in the object file by its two marker words. */
#include <stddef.h>
#include <ntddk.h>

const unsigned int layout_probe_registry[] = {
    0x4C61796Fu, 0x75745072u, 29,
    offsetof(KEY_BASIC_INFORMATION, LastWriteTime),
    offsetof(KEY_BASIC_INFORMATION, TitleIndex),
    offsetof(KEY_BASIC_INFORMATION, NameLength),
    offsetof(KEY_BASIC_INFORMATION, Name),
    offsetof(KEY_NODE_INFORMATION, LastWriteTime),
    offsetof(KEY_NODE_INFORMATION, TitleIndex),
    offsetof(KEY_NODE_INFORMATION, ClassOffset),
    offsetof(KEY_NODE_INFORMATION, ClassLength),
    offsetof(KEY_NODE_INFORMATION, NameLength),
    offsetof(KEY_NODE_INFORMATION, Name),
    offsetof(KEY_FULL_INFORMATION, TitleIndex),
    offsetof(KEY_FULL_INFORMATION, ClassOffset),
    offsetof(KEY_FULL_INFORMATION, ClassLength),
    offsetof(KEY_FULL_INFORMATION, SubKeys),
    offsetof(KEY_FULL_INFORMATION, MaxNameLen),
    offsetof(KEY_FULL_INFORMATION, MaxClassLen),
    offsetof(KEY_FULL_INFORMATION, Values),
    offsetof(KEY_FULL_INFORMATION, MaxValueNameLen),
    offsetof(KEY_FULL_INFORMATION, MaxValueDataLen),
    offsetof(KEY_FULL_INFORMATION, Class),
    offsetof(KEY_VALUE_BASIC_INFORMATION, Type),
    offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength),
    offsetof(KEY_VALUE_BASIC_INFORMATION, Name),
    offsetof(KEY_VALUE_FULL_INFORMATION, Type),
    offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset),
    offsetof(KEY_VALUE_FULL_INFORMATION, DataLength),
    offsetof(KEY_VALUE_FULL_INFORMATION, NameLength),
    offsetof(KEY_VALUE_FULL_INFORMATION, Name),
    offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data),
};
