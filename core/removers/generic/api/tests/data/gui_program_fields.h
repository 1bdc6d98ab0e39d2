/* The record the GUI program leaves in its ".rslt" section, shared by the
   program (C) and its test (C++).

   GUI_WINE_FIELDS: answers the program compares the same way on Windows
   and in the emulated machine (its text formatting, case mapping, string
   resources and the window world as a program sees it); the machine's runs
   are compared with the probe's run under Wine, field by field.

   GUI_MACHINE_FIELDS: answers only the emulated machine gives, with its
   value (fixed handles and atoms, message boxes, timers that fire fifty
   times as often as asked).

   Then the message log: a count and up to GUI_LOG_CAPACITY entries, each
   (source << 16) | message number, in the order the program saw them. */
#define GUI_WINE_FIELDS(X)                                                   \
  X(kFmtItems)            /* wsprintfA "%d items" 42: count, then hash */   \
  X(kFmtItemsHash)                                                          \
  X(kFmtHex)              /* "%#x" 255 */                                   \
  X(kFmtHexHash)                                                            \
  X(kFmtPercent)          /* "100%%" and "%%d" */                           \
  X(kFmtPercentHash)                                                        \
  X(kFmtPrecision)        /* "%5.10d" 42 */                                 \
  X(kFmtPrecisionHash)                                                      \
  X(kFmtPadding)          /* "%-5d|%05d|%c" 7, -7, 'A' */                   \
  X(kFmtPaddingHash)                                                        \
  X(kFmtStrings)          /* "%s|%ls|%ws" */                                \
  X(kFmtStringsHash)                                                        \
  X(kFmtNumbers)          /* "%u %X %lx %i" -1, 0xabc, 0xabc, -3 */         \
  X(kFmtNumbersHash)                                                        \
  X(kFmtPlus)             /* "%+d" 7: no + flag in wsprintf */              \
  X(kFmtPlusHash)                                                           \
  X(kFmtStringPrecision)  /* "%.3s|%10s|" */                                \
  X(kFmtStringPrecisionHash)                                                \
  X(kFmtShortString)      /* "%hs" */                                       \
  X(kFmtShortStringHash)                                                    \
  X(kFmtLong)             /* "%s" of 2,000 characters: 1,024 */             \
  X(kFmtLongEnd)          /* the 1,023rd character, terminator, next byte */\
  X(kFmtWide)             /* wsprintfW "%d-%s-%c" */                        \
  X(kFmtWideHash)                                                           \
  X(kFmtWideLong)         /* wsprintfW of 2,000 characters */               \
  X(kFmtWideLongEnd)                                                        \
  X(kFmtList)             /* wvsprintfA "[%i|%s]" */                        \
  X(kFmtListHash)                                                           \
  X(kUpperString)         /* CharUpperA of an ASCII text, hashed */         \
  X(kLowerString)         /* CharLowerA of it */                            \
  X(kUpperChar)           /* CharUpperA((LPSTR)'a') */                      \
  X(kUpperAccented)       /* CharUpperA of "\xE9t\xE9": ASCII only here */  \
  X(kUpperHighChar)       /* CharUpperA((LPSTR)0x1E9) */                    \
  X(kLowerWide)           /* CharLowerW of L"ABC xyz", hashed */            \
  X(kLowerWideHigh)       /* CharLowerW((LPWSTR)0x141) */                   \
  X(kUpperBuff)           /* CharUpperBuffA("abcdef", 3): count */          \
  X(kUpperBuffHash)                                                         \
  X(kLowerBuffWide)       /* CharLowerBuffW(L"XYZ", 2): count */            \
  X(kLowerBuffWideHash)                                                     \
  X(kCharSteps)           /* CharNext/CharPrev distances, packed */         \
  X(kLoadString)          /* LoadStringA 17 into 4 characters */            \
  X(kLoadStringHash)                                                        \
  X(kLoadStringSize)      /* LoadStringA with no room */                    \
  X(kLoadStringPointer)   /* LoadStringW with no buffer: the length */      \
  X(kLoadStringPointerText) /* its pointer names "abcdef" */                \
  X(kKeyboardType)        /* GetKeyboardType 0, 1, 2, packed */             \
  X(kRegistered)          /* RegisterClassA answered an atom */             \
  X(kCreated)             /* CreateWindowExA answered a window */           \
  X(kCreateBeforeReturn)  /* WM_CREATE came before CreateWindowEx returned, \
                             to the window it then answered */              \
  X(kCreateStruct)        /* the CREATESTRUCT's fields, one bit each */     \
  X(kFound)               /* FindWindowA of its class and name */           \
  X(kOwner)               /* GetWindowThreadProcessId: thread, process */   \
  X(kTimerMade)           /* SetTimer answered, KillTimer took it */       \
  X(kTimerMessage)        /* WM_TIMER: no window, its id */                 \
  X(kTimerProcedure)      /* the procedure: no window, WM_TIMER, its id */  \
  X(kPosted)              /* PostThreadMessageA to itself */                \
  X(kPeeked)              /* PeekMessageA PM_NOREMOVE saw it */             \
  X(kWideParameters)      /* wParam and lParam arrived whole */             \
  X(kDestroyed)           /* DestroyWindow of its window */                 \
  X(kDesktop)             /* GetDesktopWindow and GetDC answered */         \
  X(kTechnology)          /* GetDeviceCaps TECHNOLOGY */                    \
  X(kTextColour)          /* SetTextColor twice, GetTextColor, packed */    \
  X(kDibSection)          /* CreateDIBSection, its bits written, deleted */ \
  X(kLoopEnd)             /* GetMessageA's last answer */                   \
  X(kMarker)

#define GUI_MACHINE_FIELDS(X)                                                \
  X(kAtom, 0xC2A0)          /* the first class slot's atom */               \
  X(kAtomAgain, 0xC2A0)     /* the same name in other case: the same atom */\
  X(kWindow, 0xE060)        /* the first window of the first slot */        \
  X(kShellTray, 0x143DA22)  /* FindWindowA("Shell_TrayWnd", NULL) */        \
  X(kProgman, 0x143DA22)    /* FindWindowA(NULL, "Program Manager") */      \
  X(kShellOwner, 0x1F401F8) /* its thread 504, process 500 << 16 */               \
  X(kMessageBoxOk, 1)       /* MessageBoxA MB_OK: IDOK */                   \
  X(kMessageBoxYesNo, 6)    /* MessageBoxA MB_YESNO: IDYES, after a wait */ \
  X(kTimers, 3)             /* WM_TIMER messages the loop counted */        \
  X(kTimerCalls, 3)         /* calls of the timer procedure */              \
  X(kKillAgain, 14007)      /* KillTimer of a killed timer: its error */    \
  X(kPixel, 0x00123456)     /* SetPixel then GetPixel */                    \
  X(kBitsPerPixel, 0)       /* GetDeviceCaps BITSPIXEL */                   \
  X(kLayout, 0x04090409)    /* GetKeyboardLayout */                         \
  X(kMsgWaitNone, 0xFFFFFFFF) /* MsgWaitForMultipleObjects of no objects */ \
  X(kDestroyMessage, 0)     /* WM_DESTROY reached the window procedure */   \
  X(kTimerParameter, 1)     /* WM_TIMER's lParam is the procedure (Wine     \
                               hands out a handle of its own there) */      \
  X(kPostedBadThread, 2)    /* PostThreadMessageA to a thread id with a low \
                               bit set: FALSE, error 1444 (Wine ignores the \
                               low bits) */                                 \
  X(kDestroyBadError, 1400) /* DestroyWindow of a value that is no window   \
                               (Wine: 5) */

#define GUI_LOG_CAPACITY 32

/* Sources of the log entries. */
#define GUI_FROM_WINDOW 1
#define GUI_FROM_LOOP 2
#define GUI_FROM_TIMER 3
