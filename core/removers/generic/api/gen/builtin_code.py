"""Built-in guest code of the emulated DLL images, as byte tables with the
assembly each one stands for beside it. The tests assemble the text with the
cross assemblers and decode the bytes with the project's disassembler."""

# name -> list of (hex bytes, assembly). Intel syntax, as the cross
# assembler reads it after ".intel_syntax noprefix".
X86 = {
    'KiFastSystemCall': [('8B D4', '{load} mov edx, esp'), ('0F 34', 'sysenter')],
    'KiFastSystemCallRet': [('C3', 'ret')],
    'DbgBreakPoint': [('CC', 'int3'), ('C3', 'ret')],
    'NtCurrentTeb': [('64 A1 18 00 00 00', 'mov eax, dword ptr fs:[0x18]'), ('C3', 'ret')],
    'GetLastError': [('64 A1 18 00 00 00', 'mov eax, dword ptr fs:[0x18]'),
                     ('8B 40 34', 'mov eax, dword ptr [eax+0x34]'), ('C3', 'ret')],
    'RtlGetLastNtStatus': [('64 A1 18 00 00 00', 'mov eax, dword ptr fs:[0x18]'),
                           ('8B 80 F4 0B 00 00', 'mov eax, dword ptr [eax+0xbf4]'), ('C3', 'ret')],
    'GetProcessHeap': [('64 A1 30 00 00 00', 'mov eax, dword ptr fs:[0x30]'),
                       ('8B 40 18', 'mov eax, dword ptr [eax+0x18]'), ('C3', 'ret')],
    'IsDebuggerPresent': [('64 A1 30 00 00 00', 'mov eax, dword ptr fs:[0x30]'),
                          ('0F B6 40 02', 'movzx eax, byte ptr [eax+2]'), ('C3', 'ret')],
    'GetCurrentProcess': [('83 C8 FF', 'or eax, -1'), ('C3', 'ret')],
    'GetCurrentThread': [('6A FE', 'push -2'), ('58', 'pop eax'), ('C3', 'ret')],
    'GetCurrentProcessId': [('64 A1 20 00 00 00', 'mov eax, dword ptr fs:[0x20]'), ('C3', 'ret')],
    'GetCurrentThreadId': [('64 A1 24 00 00 00', 'mov eax, dword ptr fs:[0x24]'), ('C3', 'ret')],
    'InterlockedIncrement': [('8B 4C 24 04', 'mov ecx, dword ptr [esp+4]'), ('B8 01 00 00 00', 'mov eax, 1'),
                             ('F0 0F C1 01', 'lock xadd dword ptr [ecx], eax'), ('40', 'inc eax'),
                             ('C2 04 00', 'ret 4')],
    'InterlockedDecrement': [('8B 4C 24 04', 'mov ecx, dword ptr [esp+4]'), ('83 C8 FF', 'or eax, -1'),
                             ('F0 0F C1 01', 'lock xadd dword ptr [ecx], eax'), ('48', 'dec eax'),
                             ('C2 04 00', 'ret 4')],
    'InterlockedExchange': [('8B 4C 24 04', 'mov ecx, dword ptr [esp+4]'),
                            ('8B 44 24 08', 'mov eax, dword ptr [esp+8]'),
                            ('87 01', 'xchg dword ptr [ecx], eax'), ('C2 08 00', 'ret 8')],
    'InterlockedExchangeAdd': [('8B 4C 24 04', 'mov ecx, dword ptr [esp+4]'),
                               ('8B 44 24 08', 'mov eax, dword ptr [esp+8]'),
                               ('F0 0F C1 01', 'lock xadd dword ptr [ecx], eax'), ('C2 08 00', 'ret 8')],
    'InterlockedCompareExchange': [('8B 4C 24 04', 'mov ecx, dword ptr [esp+4]'),
                                   ('8B 54 24 08', 'mov edx, dword ptr [esp+8]'),
                                   ('8B 44 24 0C', 'mov eax, dword ptr [esp+12]'),
                                   ('F0 0F B1 11', 'lock cmpxchg dword ptr [ecx], edx'),
                                   ('C2 0C 00', 'ret 12')],
    'abs': [('8B 44 24 04', 'mov eax, dword ptr [esp+4]'), ('99', 'cdq'), ('31 D0', 'xor eax, edx'),
            ('29 D0', 'sub eax, edx'), ('C3', 'ret')],
    'WTSGetActiveConsoleSessionId': [('31 C0', 'xor eax, eax'), ('C3', 'ret')],
}
# KiUserApcDispatcher: the APC routine on top of the stack, the CONTEXT 16
# bytes above it; ZwContinue(context, TRUE) afterwards. "rel32 NAME" is the
# relative address of the image's export NAME.
X86['KiUserApcDispatcher'] = [('8D 7C 24 10', 'lea edi, [esp+0x10]'), ('58', 'pop eax'),
                              ('FF D0', 'call eax'), ('6A 01', 'push 1'), ('57', 'push edi'),
                              ('E8 rel32 ZwContinue', 'call ZwContinue')]
X86['RtlGetLastWin32Error'] = X86['GetLastError']
X86['WSAGetLastError'] = X86['GetLastError']
X86['labs'] = X86['abs']

# ---------------------------------------------------------------------------
# Exceptions and loader start-up of the 32-bit ntdll (tables made from
# assembly with table_from_asm.py).
#
# BuiltinData, ntdll's writable data: the vectored-handler count (u32), a
# flag set by the first thread through the loader start-up (u32), then 64
# handler pointers. A handler's registration handle is the handler's address.
#
# KiUserExceptionDispatcher: [esp] the EXCEPTION_RECORD, [esp+4] the CONTEXT.
# BuiltinDispatchException(record, context) -> AL 1 handled, 0 not: the
# vectored handlers in array order with &{record, context}, the first that
# answers -1 wins; then the registration chain from FS:[0] up to 0xFFFFFFFF,
# each record checked against the TEB's stack limits (outside: flag 8,
# unhandled), each handler called as handler(record, registration, context,
# &dispatcher context) under a frame of our own, so that an exception inside
# a handler finds BuiltinNestedHandler first, which answers "nested" (2) and
# names the frame whose handler was running. Dispositions: 0 handled, or
# STATUS_NONCONTINUABLE_EXCEPTION raised for a non-continuable record; 1 next
# frame; 2 nested-call flag 0x10 until the walk passes the nested frame;
# others STATUS_INVALID_DISPOSITION.
#
# LdrInitializeThunk runs as the thread's first APC: [esp+4] APC context,
# [esp+8] ntdll base, [esp+12] 0, the CONTEXT at [esp+16]; it passes the
# CONTEXT as the first argument of BuiltinLoaderInit, which returns to the
# APC dispatcher (and so to ZwContinue). BuiltinLoaderInit: the first thread
# calls, in initialisation order, each DLL's TLS callbacks and entry point
# with DLL_PROCESS_ATTACH (once per DLL: loader-entry flag 0x80000), later
# threads with DLL_THREAD_ATTACH (not for DLLs with flag 0x40000); DLLs whose
# entry flags carry 2 (entry not to be called) are skipped; then the main
# image's TLS callbacks. z3 runs a DLL loaded later: ECX its base (0: nothing
# to do), every register and the flags kept, the entry looked up in the
# loader list (or in the image's header when the DLL has no entry there).
# BuiltinCallDllEntry(routine, a, b, c) calls routine(a, b, c) keeping EBX,
# ESI, EDI and ESP whatever the routine's convention.
X86['KiUserExceptionDispatcher'] = [
    ('5E', 'pop esi'),
    ('5B', 'pop ebx'),
    ('53', 'push ebx'),
    ('56', 'push esi'),
    ('E8 rel32 BuiltinDispatchException', 'call BuiltinDispatchException'),
    ('84 C0', 'test al, al'),
    ('6A 00', 'push 0'),
    ('53', 'push ebx'),
    ('74 05', 'jz 1f'),
    ('E8 rel32 ZwContinue', 'call ZwContinue'),
    ('', '1:'),
    ('56', 'push esi'),
    ('E8 rel32 ZwRaiseException', 'call ZwRaiseException'),
]
X86['LdrInitializeThunk'] = [
    ('8D 44 24 10', 'lea eax, [esp+0x10]'),
    ('89 44 24 04', 'mov dword ptr [esp+4], eax'),
    ('31 ED', 'xor ebp, ebp'),
    ('E9 rel32 BuiltinLoaderInit', 'jmp BuiltinLoaderInit'),
]
X86['BuiltinLoaderData'] = [
    ('E8 00 00 00 00', 'call 1f'),
    ('', '1:'),
    ('58', 'pop eax'),
    ('05 rel32 BuiltinData+6', 'add eax, offset BuiltinData'),
    ('C3', 'ret'),
]
X86['BuiltinDispatchException'] = [
    ('55', 'push ebp'),
    ('89 E5', 'mov ebp, esp'),
    ('53', 'push ebx'),
    ('56', 'push esi'),
    ('57', 'push edi'),
    ('83 EC 1C', 'sub esp, 0x1C'),
    ('8B 5D 08', 'mov ebx, dword ptr [ebp+8]'),
    ('83 65 F0 00', 'and dword ptr [ebp-0x10], 0'),
    ('E8 rel32 BuiltinLoaderData', 'call BuiltinLoaderData'),
    ('89 C6', 'mov esi, eax'),
    ('31 FF', 'xor edi, edi'),
    ('', '.Lvectored:'),
    ('3B 3E', 'cmp edi, dword ptr [esi]'),
    ('73 14', 'jae .Lframes'),
    ('8D 45 08', 'lea eax, [ebp+8]'),
    ('50', 'push eax'),
    ('FF 54 BE 08', 'call dword ptr [esi+8+edi*4]'),
    ('83 F8 FF', 'cmp eax, -1'),
    ('0F 84 C9 00 00 00', 'je .Lhandled'),
    ('47', 'inc edi'),
    ('EB E8', 'jmp .Lvectored'),
    ('', '.Lframes:'),
    ('64 8B 35 00 00 00 00', 'mov esi, dword ptr fs:[0]'),
    ('', '.Lwalk:'),
    ('83 FE FF', 'cmp esi, -1'),
    ('0F 84 B2 00 00 00', 'je .Lunhandled'),
    ('64 3B 35 08 00 00 00', 'cmp esi, dword ptr fs:[8]'),
    ('0F 82 A1 00 00 00', 'jb .Lbad'),
    ('8D 46 08', 'lea eax, [esi+8]'),
    ('64 3B 05 04 00 00 00', 'cmp eax, dword ptr fs:[4]'),
    ('0F 87 91 00 00 00', 'ja .Lbad'),
    ('83 65 EC 00', 'and dword ptr [ebp-0x14], 0'),
    ('56', 'push esi'),
    ('E8 rel32 BuiltinNestedHandler', 'call BuiltinNestedHandler'),
    ('50', 'push eax'),
    ('64 FF 35 00 00 00 00', 'push dword ptr fs:[0]'),
    ('64 89 25 00 00 00 00', 'mov dword ptr fs:[0], esp'),
    ('89 E7', 'mov edi, esp'),
    ('8D 45 EC', 'lea eax, [ebp-0x14]'),
    ('50', 'push eax'),
    ('FF 75 0C', 'push dword ptr [ebp+0xC]'),
    ('56', 'push esi'),
    ('53', 'push ebx'),
    ('FF 56 04', 'call dword ptr [esi+4]'),
    ('89 FC', 'mov esp, edi'),
    ('64 8F 05 00 00 00 00', 'pop dword ptr fs:[0]'),
    ('83 C4 08', 'add esp, 8'),
    ('3B 75 F0', 'cmp esi, dword ptr [ebp-0x10]'),
    ('75 08', 'jne 1f'),
    ('83 63 04 EF', 'and dword ptr [ebx+4], 0xFFFFFFEF'),
    ('83 65 F0 00', 'and dword ptr [ebp-0x10], 0'),
    ('', '1:'),
    ('85 C0', 'test eax, eax'),
    ('74 17', 'jz .Lcontinue'),
    ('48', 'dec eax'),
    ('74 43', 'jz .Lnext'),
    ('48', 'dec eax'),
    ('75 1E', 'jnz .Linvalid'),
    ('83 4B 04 10', 'or dword ptr [ebx+4], 0x10'),
    ('8B 45 EC', 'mov eax, dword ptr [ebp-0x14]'),
    ('3B 45 F0', 'cmp eax, dword ptr [ebp-0x10]'),
    ('76 34', 'jbe .Lnext'),
    ('89 45 F0', 'mov dword ptr [ebp-0x10], eax'),
    ('EB 2F', 'jmp .Lnext'),
    ('', '.Lcontinue:'),
    ('F6 43 04 01', 'test byte ptr [ebx+4], 1'),
    ('74 38', 'jz .Lhandled'),
    ('B8 25 00 00 C0', 'mov eax, 0xC0000025'),
    ('EB 05', 'jmp .Lraise'),
    ('', '.Linvalid:'),
    ('B8 26 00 00 C0', 'mov eax, 0xC0000026'),
    ('', '.Lraise:'),
    ('8D 4D D8', 'lea ecx, [ebp-0x28]'),
    ('89 01', 'mov dword ptr [ecx], eax'),
    ('C7 41 04 01 00 00 00', 'mov dword ptr [ecx+4], 1'),
    ('89 59 08', 'mov dword ptr [ecx+8], ebx'),
    ('83 61 0C 00', 'and dword ptr [ecx+12], 0'),
    ('83 61 10 00', 'and dword ptr [ecx+16], 0'),
    ('51', 'push ecx'),
    ('E8 rel32 RtlRaiseException', 'call RtlRaiseException'),
    ('', '.Lnext:'),
    ('8B 36', 'mov esi, dword ptr [esi]'),
    ('E9 49 FF FF FF', 'jmp .Lwalk'),
    ('', '.Lbad:'),
    ('83 4B 04 08', 'or dword ptr [ebx+4], 8'),
    ('', '.Lunhandled:'),
    ('31 C0', 'xor eax, eax'),
    ('EB 05', 'jmp .Lout'),
    ('', '.Lhandled:'),
    ('B8 01 00 00 00', 'mov eax, 1'),
    ('', '.Lout:'),
    ('8D 65 F4', 'lea esp, [ebp-0xC]'),
    ('5F', 'pop edi'),
    ('5E', 'pop esi'),
    ('5B', 'pop ebx'),
    ('5D', 'pop ebp'),
    ('C2 08 00', 'ret 8'),
]
X86['BuiltinNestedHandler'] = [
    ('E8 22 00 00 00', 'call .Laddress'),
    ('8B 4C 24 04', 'mov ecx, dword ptr [esp+4]'),
    ('B8 01 00 00 00', 'mov eax, 1'),
    ('F6 41 04 06', 'test byte ptr [ecx+4], 6'),
    ('75 12', 'jnz 1f'),
    ('8B 4C 24 08', 'mov ecx, dword ptr [esp+8]'),
    ('8B 54 24 10', 'mov edx, dword ptr [esp+16]'),
    ('8B 49 08', 'mov ecx, dword ptr [ecx+8]'),
    ('89 0A', 'mov dword ptr [edx], ecx'),
    ('B8 02 00 00 00', 'mov eax, 2'),
    ('', '1:'),
    ('C3', 'ret'),
    ('', '.Laddress:'),
    ('58', 'pop eax'),
    ('C3', 'ret'),
]
X86['RtlAddVectoredExceptionHandler'] = [
    ('56', 'push esi'),
    ('8B 74 24 0C', 'mov esi, dword ptr [esp+12]'),
    ('31 C0', 'xor eax, eax'),
    ('85 F6', 'test esi, esi'),
    ('74 2E', 'jz .Ldone'),
    ('E8 rel32 BuiltinLoaderData', 'call BuiltinLoaderData'),
    ('8B 08', 'mov ecx, dword ptr [eax]'),
    ('83 F9 40', 'cmp ecx, 64'),
    ('73 20', 'jae .Lfull'),
    ('FF 00', 'inc dword ptr [eax]'),
    ('83 7C 24 08 00', 'cmp dword ptr [esp+8], 0'),
    ('74 0F', 'je .Lput'),
    ('', '.Lshift:'),
    ('85 C9', 'test ecx, ecx'),
    ('74 0B', 'jz .Lput'),
    ('8B 54 88 04', 'mov edx, dword ptr [eax+4+ecx*4]'),
    ('89 54 88 08', 'mov dword ptr [eax+8+ecx*4], edx'),
    ('49', 'dec ecx'),
    ('EB F1', 'jmp .Lshift'),
    ('', '.Lput:'),
    ('89 74 88 08', 'mov dword ptr [eax+8+ecx*4], esi'),
    ('89 F0', 'mov eax, esi'),
    ('EB 02', 'jmp .Ldone'),
    ('', '.Lfull:'),
    ('31 C0', 'xor eax, eax'),
    ('', '.Ldone:'),
    ('5E', 'pop esi'),
    ('C2 08 00', 'ret 8'),
]
X86['RtlRemoveVectoredExceptionHandler'] = [
    ('8B 54 24 04', 'mov edx, dword ptr [esp+4]'),
    ('E8 rel32 BuiltinLoaderData', 'call BuiltinLoaderData'),
    ('31 C9', 'xor ecx, ecx'),
    ('', '.Lfind:'),
    ('3B 08', 'cmp ecx, dword ptr [eax]'),
    ('73 22', 'jae .Lnone'),
    ('39 54 88 08', 'cmp dword ptr [eax+8+ecx*4], edx'),
    ('74 03', 'je .Lfound'),
    ('41', 'inc ecx'),
    ('EB F3', 'jmp .Lfind'),
    ('', '.Lfound:'),
    ('FF 08', 'dec dword ptr [eax]'),
    ('', '.Lmove:'),
    ('3B 08', 'cmp ecx, dword ptr [eax]'),
    ('73 0B', 'jae .Lremoved'),
    ('8B 54 88 0C', 'mov edx, dword ptr [eax+12+ecx*4]'),
    ('89 54 88 08', 'mov dword ptr [eax+8+ecx*4], edx'),
    ('41', 'inc ecx'),
    ('EB F1', 'jmp .Lmove'),
    ('', '.Lremoved:'),
    ('B8 01 00 00 00', 'mov eax, 1'),
    ('C2 04 00', 'ret 4'),
    ('', '.Lnone:'),
    ('31 C0', 'xor eax, eax'),
    ('C2 04 00', 'ret 4'),
]
X86['BuiltinCallDllEntry'] = [
    ('55', 'push ebp'),
    ('89 E5', 'mov ebp, esp'),
    ('56', 'push esi'),
    ('57', 'push edi'),
    ('53', 'push ebx'),
    ('89 E6', 'mov esi, esp'),
    ('FF 75 14', 'push dword ptr [ebp+20]'),
    ('FF 75 10', 'push dword ptr [ebp+16]'),
    ('FF 75 0C', 'push dword ptr [ebp+12]'),
    ('FF 55 08', 'call dword ptr [ebp+8]'),
    ('89 F4', 'mov esp, esi'),
    ('5B', 'pop ebx'),
    ('5F', 'pop edi'),
    ('5E', 'pop esi'),
    ('5D', 'pop ebp'),
    ('C2 10 00', 'ret 16'),
]
X86['BuiltinRunTlsCallbacks'] = [
    ('55', 'push ebp'),
    ('89 E5', 'mov ebp, esp'),
    ('53', 'push ebx'),
    ('56', 'push esi'),
    ('57', 'push edi'),
    ('8B 5D 08', 'mov ebx, dword ptr [ebp+8]'),
    ('8B 43 3C', 'mov eax, dword ptr [ebx+0x3C]'),
    ('01 D8', 'add eax, ebx'),
    ('83 78 74 09', 'cmp dword ptr [eax+0x74], 9'),
    ('76 2A', 'jbe .Ldone'),
    ('8B 80 C0 00 00 00', 'mov eax, dword ptr [eax+0xC0]'),
    ('85 C0', 'test eax, eax'),
    ('74 20', 'jz .Ldone'),
    ('8B 74 03 0C', 'mov esi, dword ptr [ebx+eax+12]'),
    ('85 F6', 'test esi, esi'),
    ('74 18', 'jz .Ldone'),
    ('', '.Lnext:'),
    ('8B 06', 'mov eax, dword ptr [esi]'),
    ('85 C0', 'test eax, eax'),
    ('74 12', 'jz .Ldone'),
    ('FF 75 10', 'push dword ptr [ebp+16]'),
    ('FF 75 0C', 'push dword ptr [ebp+12]'),
    ('53', 'push ebx'),
    ('50', 'push eax'),
    ('E8 rel32 BuiltinCallDllEntry', 'call BuiltinCallDllEntry'),
    ('83 C6 04', 'add esi, 4'),
    ('EB E8', 'jmp .Lnext'),
    ('', '.Ldone:'),
    ('8D 65 F4', 'lea esp, [ebp-0xC]'),
    ('5F', 'pop edi'),
    ('5E', 'pop esi'),
    ('5B', 'pop ebx'),
    ('5D', 'pop ebp'),
    ('C2 0C 00', 'ret 12'),
]
X86['BuiltinInitModule'] = [
    ('FF 74 24 10', 'push dword ptr [esp+16]'),
    ('FF 74 24 10', 'push dword ptr [esp+16]'),
    ('FF 74 24 0C', 'push dword ptr [esp+12]'),
    ('E8 rel32 BuiltinRunTlsCallbacks', 'call BuiltinRunTlsCallbacks'),
    ('8B 44 24 08', 'mov eax, dword ptr [esp+8]'),
    ('85 C0', 'test eax, eax'),
    ('74 12', 'jz 1f'),
    ('FF 74 24 10', 'push dword ptr [esp+16]'),
    ('FF 74 24 10', 'push dword ptr [esp+16]'),
    ('FF 74 24 0C', 'push dword ptr [esp+12]'),
    ('50', 'push eax'),
    ('E8 rel32 BuiltinCallDllEntry', 'call BuiltinCallDllEntry'),
    ('', '1:'),
    ('C2 10 00', 'ret 16'),
]
X86['BuiltinLoaderInit'] = [
    ('55', 'push ebp'),
    ('89 E5', 'mov ebp, esp'),
    ('53', 'push ebx'),
    ('56', 'push esi'),
    ('57', 'push edi'),
    ('E8 rel32 BuiltinLoaderData', 'call BuiltinLoaderData'),
    ('BB 01 00 00 00', 'mov ebx, 1'),
    ('31 C9', 'xor ecx, ecx'),
    ('41', 'inc ecx'),
    ('87 48 04', 'xchg dword ptr [eax+4], ecx'),
    ('85 C9', 'test ecx, ecx'),
    ('74 01', 'jz 1f'),
    ('43', 'inc ebx'),
    ('', '1:'),
    ('64 A1 30 00 00 00', 'mov eax, dword ptr fs:[0x30]'),
    ('8B 40 0C', 'mov eax, dword ptr [eax+0xC]'),
    ('85 C0', 'test eax, eax'),
    ('74 3A', 'jz .Limage'),
    ('8D 78 1C', 'lea edi, [eax+0x1C]'),
    ('8B 37', 'mov esi, dword ptr [edi]'),
    ('', '.Lnext:'),
    ('39 FE', 'cmp esi, edi'),
    ('74 31', 'je .Limage'),
    ('85 F6', 'test esi, esi'),
    ('74 2D', 'jz .Limage'),
    ('F6 46 24 02', 'test byte ptr [esi+0x24], 2'),
    ('75 23', 'jnz .Lskip'),
    ('83 FB 01', 'cmp ebx, 1'),
    ('75 09', 'jne .Lthread'),
    ('0F BA 6E 24 13', 'bts dword ptr [esi+0x24], 19'),
    ('72 17', 'jc .Lskip'),
    ('EB 06', 'jmp .Lcall'),
    ('', '.Lthread:'),
    ('F6 46 26 04', 'test byte ptr [esi+0x26], 4'),
    ('75 0F', 'jnz .Lskip'),
    ('', '.Lcall:'),
    ('FF 75 08', 'push dword ptr [ebp+8]'),
    ('53', 'push ebx'),
    ('FF 76 0C', 'push dword ptr [esi+0xC]'),
    ('FF 76 08', 'push dword ptr [esi+8]'),
    ('E8 rel32 BuiltinInitModule', 'call BuiltinInitModule'),
    ('', '.Lskip:'),
    ('8B 36', 'mov esi, dword ptr [esi]'),
    ('EB CB', 'jmp .Lnext'),
    ('', '.Limage:'),
    ('64 A1 30 00 00 00', 'mov eax, dword ptr fs:[0x30]'),
    ('FF 75 08', 'push dword ptr [ebp+8]'),
    ('53', 'push ebx'),
    ('FF 70 08', 'push dword ptr [eax+8]'),
    ('E8 rel32 BuiltinRunTlsCallbacks', 'call BuiltinRunTlsCallbacks'),
    ('8D 65 F4', 'lea esp, [ebp-0xC]'),
    ('5F', 'pop edi'),
    ('5E', 'pop esi'),
    ('5B', 'pop ebx'),
    ('5D', 'pop ebp'),
    ('C2 0C 00', 'ret 12'),
]
X86['z3'] = [
    ('9C', 'pushfd'),
    ('60', 'pushad'),
    ('85 C9', 'test ecx, ecx'),
    ('74 4D', 'jz .Ldone'),
    ('64 A1 30 00 00 00', 'mov eax, dword ptr fs:[0x30]'),
    ('8B 40 0C', 'mov eax, dword ptr [eax+0xC]'),
    ('85 C0', 'test eax, eax'),
    ('74 28', 'jz .Lheader'),
    ('8D 78 1C', 'lea edi, [eax+0x1C]'),
    ('8B 37', 'mov esi, dword ptr [edi]'),
    ('', '.Lfind:'),
    ('39 FE', 'cmp esi, edi'),
    ('74 1F', 'je .Lheader'),
    ('85 F6', 'test esi, esi'),
    ('74 1B', 'jz .Lheader'),
    ('39 4E 08', 'cmp dword ptr [esi+8], ecx'),
    ('74 04', 'je .Lfound'),
    ('8B 36', 'mov esi, dword ptr [esi]'),
    ('EB EF', 'jmp .Lfind'),
    ('', '.Lfound:'),
    ('F6 46 24 02', 'test byte ptr [esi+0x24], 2'),
    ('75 24', 'jnz .Ldone'),
    ('0F BA 6E 24 13', 'bts dword ptr [esi+0x24], 19'),
    ('72 1D', 'jc .Ldone'),
    ('8B 46 0C', 'mov eax, dword ptr [esi+0xC]'),
    ('EB 0D', 'jmp .Lcall'),
    ('', '.Lheader:'),
    ('8B 41 3C', 'mov eax, dword ptr [ecx+0x3C]'),
    ('8B 44 01 28', 'mov eax, dword ptr [ecx+eax+0x28]'),
    ('85 C0', 'test eax, eax'),
    ('74 02', 'jz .Lcall'),
    ('01 C8', 'add eax, ecx'),
    ('', '.Lcall:'),
    ('6A 00', 'push 0'),
    ('6A 01', 'push 1'),
    ('50', 'push eax'),
    ('51', 'push ecx'),
    ('E8 rel32 BuiltinInitModule', 'call BuiltinInitModule'),
    ('', '.Ldone:'),
    ('61', 'popad'),
    ('9D', 'popfd'),
    ('C3', 'ret'),
]

X64 = {
    'DbgBreakPoint': [('CC', 'int3'), ('C3', 'ret')],
    'GetLastError': [('65 48 8B 04 25 30 00 00 00', 'mov rax, qword ptr gs:[0x30]'),
                     ('8B 40 68', 'mov eax, dword ptr [rax+0x68]'), ('C3', 'ret')],
    'RtlGetLastNtStatus': [('65 48 8B 04 25 30 00 00 00', 'mov rax, qword ptr gs:[0x30]'),
                           ('8B 80 50 12 00 00', 'mov eax, dword ptr [rax+0x1250]'), ('C3', 'ret')],
    'GetProcessHeap': [('65 48 8B 04 25 60 00 00 00', 'mov rax, qword ptr gs:[0x60]'),
                       ('48 8B 40 30', 'mov rax, qword ptr [rax+0x30]'), ('C3', 'ret')],
    'IsDebuggerPresent': [('65 48 8B 04 25 60 00 00 00', 'mov rax, qword ptr gs:[0x60]'),
                          ('0F B6 40 02', 'movzx eax, byte ptr [rax+2]'), ('C3', 'ret')],
    'GetCurrentProcess': [('48 83 C8 FF', 'or rax, -1'), ('C3', 'ret')],
    'GetCurrentThread': [('48 C7 C0 FE FF FF FF', 'mov rax, -2'), ('C3', 'ret')],
    'GetCurrentProcessId': [('65 8B 04 25 40 00 00 00', 'mov eax, dword ptr gs:[0x40]'), ('C3', 'ret')],
    'GetCurrentThreadId': [('65 8B 04 25 48 00 00 00', 'mov eax, dword ptr gs:[0x48]'), ('C3', 'ret')],
    'abs': [('89 C8', 'mov eax, ecx'), ('99', 'cdq'), ('31 D0', 'xor eax, edx'), ('29 D0', 'sub eax, edx'),
            ('C3', 'ret')],
    'WTSGetActiveConsoleSessionId': [('31 C0', 'xor eax, eax'), ('C3', 'ret')],
}
# KiUserApcDispatcher: RCX, RDX, R8 from the three stack slots, R9 = the
# CONTEXT at the stack pointer, the routine in the fourth slot; then
# ZwContinue(context, TRUE).
X64['KiUserApcDispatcher'] = [('48 8B 0C 24', 'mov rcx, qword ptr [rsp]'),
                              ('48 8B 54 24 08', 'mov rdx, qword ptr [rsp+8]'),
                              ('4C 8B 44 24 10', 'mov r8, qword ptr [rsp+0x10]'),
                              ('4C 8B CC', '{load} mov r9, rsp'),
                              ('FF 54 24 18', 'call qword ptr [rsp+0x18]'),
                              ('48 8B CC', '{load} mov rcx, rsp'), ('B2 01', 'mov dl, 1'),
                              ('E8 rel32 ZwContinue', 'call ZwContinue')]
X64['RtlGetLastWin32Error'] = X64['GetLastError']
X64['WSAGetLastError'] = X64['GetLastError']
X64['labs'] = [('48 89 C8', 'mov rax, rcx'), ('48 99', 'cqo'), ('48 31 D0', 'xor rax, rdx'),
               ('48 29 D0', 'sub rax, rdx'), ('C3', 'ret')]

# Routines of an image that are not exports, and the image's writable data
# (name -> (32-bit size, 64-bit size)).
PRIVATE = {
    'ntdll.dll': ['BuiltinLoaderData', 'BuiltinDispatchException', 'BuiltinNestedHandler',
                  'BuiltinCallDllEntry', 'BuiltinRunTlsCallbacks', 'BuiltinInitModule',
                  'BuiltinLoaderInit'],
}
DATA = {
    'ntdll.dll': {'BuiltinData': (8 + 64 * 4, 8 + 64 * 8)},
}

# Small routines of the universal dummy DLL: (name, 32-bit argument bytes).
UNIDLL_EXPORTS = [('DllCanUnloadNow', 0), ('DllFunctionCall', 4), ('DllGetClassObject', 12),
                  ('DllGetVersion', 4), ('DllInstall', 8), ('DllRegisterServer', 0),
                  ('DllUnregisterServer', 0), ('IsAppThemed', 0), ('IsThemeActive', 0),
                  ('SfcGetFiles', 12)]


def code_bytes(table, name):
    """The bytes of a routine (rel32 fields zero) and its fixups, a list of
    (offset of the rel32 field, target name, addend); None when the table has
    none. A field holds the target's address + addend - the field's end."""
    rows = table.get(name)
    if rows is None:
        return None
    out, fixups = bytearray(), []
    for h, _ in rows:
        parts = h.split()
        if 'rel32' in parts:
            k = parts.index('rel32')
            out += bytes.fromhex(' '.join(parts[:k]))
            target, _, add = parts[k + 1].partition('+')
            fixups.append((len(out), target, int(add or '0')))
            out += bytes(4)
            out += bytes.fromhex(' '.join(parts[k + 2:]))
        else:
            out += bytes.fromhex(h)
    return bytes(out), fixups
