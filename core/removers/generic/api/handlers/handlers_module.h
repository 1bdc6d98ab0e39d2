// Handlers of the module, loader, resource and message-text exports:
// LoadLibrary and LdrLoadDll, module handles and file names, export
// addresses by name and by ordinal, resource look-ups in guest images and
// string tables, FormatMessage's placeholder text, and the
// activation-context queries.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "platform/win_constants.h"
#include "machine/images/module.h"

// Directory entries a resource search looks at before it gives up: a
// hostile directory may claim 0xFFFF + 0xFFFF entries per level.
inline constexpr std::uint32_t API_RESOURCE_ENTRY_LIMIT = 4096;

// The ImageBaseAddress of the caller's PEB, or 0 without a PEB or when it
// cannot be read.
std::uint64_t ApiPebImageBase(TCpuContext* cpu);

// The data-file load of LoadLibraryEx: the file found on the search path
// mapped read-only as a data section ("Data%08X" after the file's unique
// id); answers the view's base with bit 0 set, or 0.
std::uint64_t ApiMapDataFile(TEmuProcess* process, const char* name);
TCpuStatus ApiLoadLibrary(TCpuContext* cpu, std::uint64_t name, std::uint32_t flags, std::uint8_t mode);
TCpuStatus ApiGetModuleHandle(TCpuContext* cpu, std::uint64_t name, std::uint8_t mode);
TCpuStatus ApiGetModuleHandleEx(TCpuContext* cpu, const std::uint64_t* arguments, std::uint8_t mode);
TCpuStatus ApiGetModuleFileName(TCpuContext* cpu, const std::uint64_t* arguments, std::uint8_t mode);
// The guest address of the IMAGE_RESOURCE_DATA_ENTRY matching the ids or
// names (names compared ignoring case; the first language is taken), or 0.
std::uint64_t ApiFindResourceEntry(TCpuContext* cpu, std::uint64_t imageBase, std::uint64_t directory,
                                   std::uint32_t typeId, const char* typeName, std::uint32_t nameId,
                                   const char* nameName, std::uint32_t depth);
TCpuStatus ApiFindResource(TCpuContext* cpu, std::uint64_t module, std::uint64_t name,
                           std::uint64_t type, std::uint8_t mode);

TCpuStatus Api_LoadLibraryA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_LoadLibraryW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_LoadLibraryExA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_LoadLibraryExW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_LdrLoadDll(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_LdrUnloadDll(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_LdrDisableThreadCalloutsForDll(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_LdrGetDllHandle(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetModuleHandleA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetModuleHandleW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetModuleHandleExA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetModuleHandleExW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetModuleFileNameA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetModuleFileNameW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetProcAddress(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_LdrGetProcedureAddress(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_FindResourceA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_FindResourceW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_FindResourceExA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_FindResourceExW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_SizeofResource(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_LoadResource(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_LockResource(TCpuContext* cpu, std::uint64_t* arguments);
// LoadString's core (mode EMU_STR_NARROW or EMU_STR_WIDE): string uID of
// the module's string table, cut to cchBufferMax - 1 characters.
TCpuStatus ApiLoadString(TCpuContext* cpu, const std::uint64_t* arguments, std::uint8_t mode);
TCpuStatus Api_LoadStringA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_LoadStringW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_FormatMessageA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_FormatMessageW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_FindActCtxSectionStringA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_QueryActCtxW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetThreadContext(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_SetThreadContext(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtGetContextThread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtSetContextThread(TCpuContext* cpu, std::uint64_t* arguments);
