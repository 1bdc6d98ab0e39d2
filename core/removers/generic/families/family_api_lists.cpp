#include "families/family_api_lists.h"

const TFamilyApi VirutApis[VIRUT_API_COUNT] = {
    {"kernel32.dll", "CreateEventA"},          {"kernel32.dll", "CreateMutexA"},
    {"kernel32.dll", "CreateSemaphoreA"},      {"kernel32.dll", "GetTickCount"},
    {"kernel32.dll", "SetProcessAffinityMask"}, {"kernel32.dll", "SetThreadAffinityMask"},
    {"kernel32.dll", "FreeResource"},          {"kernel32.dll", "LockResource"},
};

const TFamilyApi SalityApis[SALITY_API_COUNT] = {
    {"kernel32.dll", "LoadLibraryA"},
    {"kernel32.dll", "GetModuleFileNameA"},
    {"kernel32.dll", "CreateMutexA"},
};

const TFamilyApi AlmanApis[ALMAN_API_COUNT] = {
    {"kernel32.dll", "VirtualAlloc"},         {"kernel32.dll", "CreateFileA"},
    {"kernel32.dll", "GetProcAddress"},       {"kernel32.dll", "GetWindowsDirectoryA"},
    {"kernel32.dll", "lstrcat"},              {"kernel32.dll", "lstrcatA"},
    {"kernel32.dll", "GetFileAttributesA"},
};

const TFamilyApi HezhiApis[HEZHI_API_COUNT] = {
    {"kernel32.dll", "OpenEventA"},
    {"kernel32.dll", "WriteProcessMemory"},
};
