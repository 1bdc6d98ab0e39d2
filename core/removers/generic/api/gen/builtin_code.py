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

# Small routines of the universal dummy DLL: (name, 32-bit argument bytes).
UNIDLL_EXPORTS = [('DllCanUnloadNow', 0), ('DllFunctionCall', 4), ('DllGetClassObject', 12),
                  ('DllGetVersion', 4), ('DllInstall', 8), ('DllRegisterServer', 0),
                  ('DllUnregisterServer', 0), ('IsAppThemed', 0), ('IsThemeActive', 0),
                  ('SfcGetFiles', 12)]


def code_bytes(table, name):
    """The bytes of a routine (rel32 fields zero) and its fixups, a list of
    (offset of the rel32 field, export name); None when the table has none."""
    rows = table.get(name)
    if rows is None:
        return None
    out, fixups = bytearray(), []
    for h, _ in rows:
        parts = h.split()
        if 'rel32' in parts:
            k = parts.index('rel32')
            out += bytes.fromhex(' '.join(parts[:k]))
            fixups.append((len(out), parts[k + 1]))
            out += bytes(4)
        else:
            out += bytes.fromhex(h)
    return bytes(out), fixups
