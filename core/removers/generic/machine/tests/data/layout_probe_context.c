/* Offsets of CONTEXT, EXCEPTION_RECORD and DEBUG_EVENT as the mingw-w64
   headers declare them, for each bitness (the same order in both). Compiled
   (not run); the test finds the array by its two marker words. */
#include <stddef.h>
#include <windows.h>

const unsigned int layout_probe_context[] = {
    0x4C61796Fu, 0x75745072u, 22,
    sizeof(CONTEXT),
    offsetof(CONTEXT, ContextFlags),
#ifdef _WIN64
    offsetof(CONTEXT, Rip),
    offsetof(CONTEXT, Rsp),
    offsetof(CONTEXT, Rax),
    offsetof(CONTEXT, Rdi),
    offsetof(CONTEXT, R15),
    offsetof(CONTEXT, EFlags),
    offsetof(CONTEXT, SegCs),
    offsetof(CONTEXT, SegFs),
    offsetof(CONTEXT, Dr0),
    offsetof(CONTEXT, Dr7),
    offsetof(CONTEXT, FltSave),
    offsetof(CONTEXT, Xmm0),
    offsetof(CONTEXT, MxCsr),
    offsetof(CONTEXT, P4Home),
#else
    offsetof(CONTEXT, Eip),
    offsetof(CONTEXT, Esp),
    offsetof(CONTEXT, Eax),
    offsetof(CONTEXT, Edi),
    offsetof(CONTEXT, Ebp),
    offsetof(CONTEXT, EFlags),
    offsetof(CONTEXT, SegCs),
    offsetof(CONTEXT, SegFs),
    offsetof(CONTEXT, Dr0),
    offsetof(CONTEXT, Dr7),
    offsetof(CONTEXT, FloatSave),
    offsetof(CONTEXT, ExtendedRegisters),
    offsetof(CONTEXT, FloatSave.RegisterArea),
    offsetof(CONTEXT, SegSs),
#endif
    sizeof(EXCEPTION_RECORD),
    offsetof(EXCEPTION_RECORD, ExceptionAddress),
    offsetof(EXCEPTION_RECORD, NumberParameters),
    offsetof(EXCEPTION_RECORD, ExceptionInformation),
    sizeof(DEBUG_EVENT),
    offsetof(DEBUG_EVENT, u),
};
