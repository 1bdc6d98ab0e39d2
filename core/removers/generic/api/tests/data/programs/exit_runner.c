/* Runs the 64-bit program named on the command line as its debugger and
   prints its full 32-bit exit code (a process's status on the host is only
   its low 8 bits) and, when the program has a ".rslt" section, the 32 values
   it left there. Both are taken at a breakpoint on ExitProcess, while the
   program's memory is still there; the runner then ends the program with
   that code. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

static void PrintResults(HANDLE process, BYTE* base) {
  IMAGE_DOS_HEADER dos;
  IMAGE_NT_HEADERS nt;
  SIZE_T n = 0;
  if (!ReadProcessMemory(process, base, &dos, sizeof dos, &n) ||
      !ReadProcessMemory(process, base + dos.e_lfanew, &nt, sizeof nt, &n))
    return;
  BYTE* at = base + dos.e_lfanew + FIELD_OFFSET(IMAGE_NT_HEADERS, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
  for (unsigned i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
    IMAGE_SECTION_HEADER s;
    if (!ReadProcessMemory(process, at + i * sizeof s, &s, sizeof s, &n)) return;
    if (memcmp(s.Name, ".rslt", 6) != 0) continue;
    DWORD values[32];
    if (!ReadProcessMemory(process, base + s.VirtualAddress, values, sizeof values, &n)) {
      printf("results unreadable\n");
      return;
    }
    printf("results");
    for (unsigned k = 0; k < 32; ++k) printf(" %lu", values[k]);
    printf("\n");
  }
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  STARTUPINFOA si;
  PROCESS_INFORMATION pi;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  if (!CreateProcessA(argv[1], NULL, NULL, NULL, FALSE, DEBUG_ONLY_THIS_PROCESS, NULL, NULL, &si, &pi)) {
    printf("error %lu\n", GetLastError());
    return 1;
  }
  BYTE* base = NULL;
  BOOL first_breakpoint = TRUE;
  BYTE* exit_at = (BYTE*)(void*)GetProcAddress(GetModuleHandleA("kernel32.dll"), "ExitProcess");
  BYTE saved = 0;
  for (;;) {
    DEBUG_EVENT e;
    if (!WaitForDebugEvent(&e, INFINITE)) return 1;
    DWORD answer = DBG_CONTINUE;
    switch (e.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        base = (BYTE*)e.u.CreateProcessInfo.lpBaseOfImage;
        if (e.u.CreateProcessInfo.hFile) CloseHandle(e.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (e.u.LoadDll.hFile) CloseHandle(e.u.LoadDll.hFile);
        break;
      case EXCEPTION_DEBUG_EVENT:
        /* The loader's breakpoint goes on; the program's own exceptions go
           to its own handlers. */
        if (first_breakpoint && e.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
          /* The system DLLs lie where they lie in this process. */
          first_breakpoint = FALSE;
          const BYTE trap = 0xCC;
          SIZE_T n = 0;
          if (!exit_at || !ReadProcessMemory(pi.hProcess, exit_at, &saved, 1, &n) ||
              !WriteProcessMemory(pi.hProcess, exit_at, &trap, 1, &n))
            exit_at = NULL;
        } else if (exit_at && e.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT &&
                   (BYTE*)e.u.Exception.ExceptionRecord.ExceptionAddress == exit_at) {
          HANDLE thread = OpenThread(THREAD_ALL_ACCESS, FALSE, e.dwThreadId);
          CONTEXT context;
          ZeroMemory(&context, sizeof context);
          context.ContextFlags = CONTEXT_INTEGER;
          if (!thread || !GetThreadContext(thread, &context)) return 1;
          printf("exit 0x%08lX\n", (DWORD)context.Rcx);
          if (base) PrintResults(pi.hProcess, base);
          fflush(stdout);
          TerminateProcess(pi.hProcess, (UINT)context.Rcx);
          return 0;
        } else {
          answer = DBG_EXCEPTION_NOT_HANDLED;
        }
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        printf("exit 0x%08lX\n", e.u.ExitProcess.dwExitCode);
        if (base) PrintResults(pi.hProcess, base);
        ContinueDebugEvent(e.dwProcessId, e.dwThreadId, DBG_CONTINUE);
        return 0;
      default:
        break;
    }
    ContinueDebugEvent(e.dwProcessId, e.dwThreadId, answer);
  }
}
