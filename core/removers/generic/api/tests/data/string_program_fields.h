/* The record the string program leaves in its ".rslt" section: one 32-bit
   field per check, named, with the value the emulated machine answers.
   Shared by the program (C) and its test (C++). */
#define STRING_PROGRAM_FIELDS(X)                                                         \
  X(kAcp, 1252)                 /* GetACP */                                             \
  X(kMbToWide, 6)               /* MultiByteToWideChar, whole string */                  \
  X(kMbToWideUnit, 0xE9)        /* the unit of the byte 0xE9 */                          \
  X(kMbToWideShort, 0)          /* a target one unit short */                            \
  X(kMbToWideShortError, 122)                                                            \
  X(kWideToMb, 4)               /* WideCharToMultiByte */                                \
  X(kWideToMbText, 0x636261)    /* its bytes */                                          \
  X(kCompareCase, 1)            /* CompareStringA "a" : "A" */                           \
  X(kCompareWord, 1)            /* CompareStringA "apple" : "Banana" */                  \
  X(kCompareUpperFirst, 1)      /* CompareStringA "A" : "b" */                           \
  X(kCompareIgnoreCase, 2)      /* CompareStringA NORM_IGNORECASE "HELLO" : "hello" */   \
  X(kCompareW, 3)               /* CompareStringW "abc" : "ab" */                        \
  X(kLstrcmpWord, 0xFFFFFFFF)   /* lstrcmpA "apple" : "Banana" */                        \
  X(kLstrcmpCase, 0xFFFFFFFF)   /* lstrcmpA "a" : "A" */                                 \
  X(kLstrcmpiEqual, 0)          /* lstrcmpiA "ABC" : "abc" */                            \
  X(kLcMap, 4)                  /* LCMapStringA uppercase */                             \
  X(kLcMapText, 0x434241)                                                                \
  X(kLcMapShort, 0)             /* into a target one unit short */                       \
  X(kLcMapShortError, 122)                                                               \
  X(kLocale, 8)                 /* GetLocaleInfoA LOCALE_SENGLANGUAGE */                 \
  X(kLocaleText, 1)             /* it is "English" */                                    \
  X(kLocaleShort, 0)            /* into 4 bytes */                                       \
  X(kLocaleShortError, 122)                                                              \
  X(kMulDivSign, 0xFFFFFFEC)    /* MulDiv(-10, 2, 1) */                                  \
  X(kMulDivRound, 3)            /* MulDiv(5, 1, 2) */                                    \
  X(kMulDivZero, 0xFFFFFFFF)    /* MulDiv(7, 3, 0) */                                    \
  X(kStringType, 0x381)         /* GetStringTypeW CT_CTYPE1 of 'A' */                    \
  X(kStringTypeDigit, 0x284)    /* ... of '1' */                                         \
  X(kCtype1Hash, 0x89121F50)    /* CT_CTYPE1 of U+0000 to U+00FF, hashed */              \
  X(kCtype2Hash, 0x2297482A)    /* CT_CTYPE2 */                                          \
  X(kCtype3Hash, 0x747FDB53)    /* CT_CTYPE3 */                                          \
  X(kSetVariable, 1)            /* SetEnvironmentVariableA */                            \
  X(kGetVariable, 6)            /* GetEnvironmentVariableA, the name in other case */    \
  X(kGetVariableText, 1)                                                                 \
  X(kGetVariableShort, 4)       /* a value of 3 into 2 characters */                     \
  X(kExpandA, 15)               /* ExpandEnvironmentStringsA */                          \
  X(kExpandAText, 1)                                                                     \
  X(kExpandW, 7)                /* ExpandEnvironmentStringsW */                          \
  X(kExpandWText, 1)                                                                     \
  X(kBigVariables, 1)           /* ten 500-character values, all read back */            \
  X(kRemoveVariable, 1)                                                                  \
  X(kRemovedGet, 0)                                                                      \
  X(kRemovedError, 203)                                                                  \
  X(kEnvironmentStrings, 1)     /* GetEnvironmentStringsA and its free */                \
  X(kGlobalAtomRange, 1)        /* GlobalAddAtomA: a string atom */                      \
  X(kGlobalAtomFound, 1)        /* GlobalFindAtomA in other case */                      \
  X(kGlobalAtomName, 10)        /* GlobalGetAtomNameA */                                 \
  X(kGlobalAtomNameText, 1)                                                              \
  X(kIntegerAtom, 100)          /* GlobalAddAtomA "#100" */                              \
  X(kLocalAtomName, 5)          /* GetAtomNameW counts characters */                     \
  X(kLocalAtomNameText, 1)                                                               \
  X(kDeleteAtom, 0)                                                                      \
  X(kDeletedAtomFound, 0)                                                                \
  X(kStrlenAcrossPages, 10000)                                                           \
  X(kWcslenAcrossPages, 5000)                                                            \
  X(kStrcmpAcrossPages, 0)      /* two equal 10,000-character strings */                 \
  X(kStrcmpAcrossPagesDiff, 1)  /* ... differing in their last character */             \
  X(kStrcpyAcrossPages, 0)      /* the copy compares equal */                            \
  X(kStrcat, 0)                 /* "hello" + " world" */                                 \
  X(kStrncpyPad, 0)             /* "ab" into 6: padded with zeros */                     \
  X(kStrchr, 2)                                                                          \
  X(kStrchrTerminator, 5)                                                                \
  X(kStrrchr, 3)                                                                         \
  X(kStrstr, 6)                                                                          \
  X(kStrstrEmpty, 1)            /* an empty pattern: the text itself */                  \
  X(kStricmpFold, 1)            /* _stricmp "a" : "_" folds to lower case */             \
  X(kStrcmpOrder, 1)            /* strcmp "a" : "B" */                                   \
  X(kStrncmp, 0)                                                                         \
  X(kWcsicmp, 0xFFFFFFFF)       /* _wcsicmp "ABC" : "abd" */                             \
  X(kStrtolHex, 26)             /* strtol "0x1A" base 0 */                               \
  X(kStrtolHexEnd, 4)                                                                    \
  X(kStrtolOctal, 15)           /* strtol "017" base 0 */                                \
  X(kStrtolSigned, 0xFFFFFFD6)  /* strtol "  -42z" */                                    \
  X(kStrtolSignedEnd, 5)                                                                 \
  X(kStrtolSaturated, 0x7FFFFFFF)                                                        \
  X(kStrtoul, 0xFFFFFFFF)       /* strtoul "ffffffff" base 16 */                         \
  X(kTolowerEof, 0xFFFFFFFF)    /* tolower(-1) */                                        \
  X(kToupper, 0x51)             /* toupper('q') */                                       \
  X(kWcstombsShort, 3)          /* wcstombs of six characters into 3 */                  \
  X(kWcstombsShortBytes, 0xCC636261)                                                     \
  X(kWcstombsLength, 6)                                                                  \
  X(kSpan, 3)                   /* strspn "aaab" "a" */                                  \
  X(kComplementSpan, 2)         /* strcspn "abc" "c" */                                  \
  X(kPbrk, 2)                   /* strpbrk "hello" "lo" */                               \
  X(kStrdup, 0)                 /* _strdup's copy compares equal */                      \
  X(kStrlwr, 0)                 /* _strlwr "MiXeD" is "mixed" */                         \
  X(kMemsetLong, 1)             /* memset of 200,000 bytes, and no more */               \
  X(kMemcpyLong, 0)             /* memcpy of 150,000 bytes compares equal */             \
  X(kMemmoveLong, 1)            /* memmove one byte up over 100,000 bytes */             \
  X(kMemchrLong, 150000)                                                                 \
  X(kEdgeLstrlen, 0)            /* lstrlenA of a string running off its memory */        \
  X(kEdgeLstrcpy, 0)            /* lstrcpyA from it */                                   \
  X(kEdgeStrncmp, 0)            /* strncmp of its first 3 characters */                  \
  X(kEdgeStrnicmpLast, 0)       /* _strnicmp of its last 2 characters */                 \
  X(kEdgeMemchr, 0)             /* memchr for a byte it does not hold */                 \
  X(kEdgeCompare, 2)            /* CompareStringA over all of it, counted */             \
  X(kEdgeConvert, 6)            /* MultiByteToWideChar of its last 6 bytes */            \
  X(kEdgeStrncpy, 0)            /* strncpy of its last 3 characters */                   \
  X(kCommandLine, 1)            /* GetCommandLineA and W answer text */                  \
  X(kMarker, 0x600DF00D)
