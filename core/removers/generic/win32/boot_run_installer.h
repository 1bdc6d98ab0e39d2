// Installs the boot-time program for a run at the next restart: the boot
// image that fits the processor and the script beside it in the system
// folder, its entry in the Session Manager's BootExecute list, and the
// deletion of both files at the restart after.
#pragma once

#include <cstdint>

#include <cstdint>

namespace win32 {

// The result when the processor has no boot image (RC_NOT_IMPLEMENTED).
inline constexpr uint32_t BOOT_RUN_NO_IMAGE = 0xE001003C;

// By platform: NT installs; Windows 9x and ME (whose image is a placeholder)
// and unknown platforms give ERROR_NOT_SUPPORTED. 0 on success, else a
// Win32 error code.
uint32_t InstallBootRun(const char* script, const char* shortName);
uint32_t InstallBootRunNt(const char* script, const char* shortName);
// The Windows 9x branch: the image as "C:\\<short name>.exe", its script,
// and a line that starts it in the start-up batch file; the ME branch: the
// image as the system folder's VMM32\\loader.exe and its script. Both end
// with ERROR_NOT_SUPPORTED at the placeholder image this program carries.
uint32_t InstallBootRunWin9x(const char* script, const char* shortName);
uint32_t InstallBootRunWinMe(const char* script);
// Appends "\n<command>\n" to autoexec.bat in the root of the Windows folder's
// drive unless a line starts with the command (any letter case); the file is
// first copied to autoexec.zqo. 0, the copy's error, ERROR_CAN_NOT_COMPLETE
// when the file cannot be opened, or ERROR_WRITE_FAULT.
uint32_t AddAutoexecLine(const char* command);
// Whether the image for this processor is carried and larger than 256 bytes.
bool IsBootImageAvailable();
// 110 (x86), 111 (AMD64) or 0 (no image for this processor).
uint16_t GetNativeImageResourceId();

// Writes the program's resource to a new file (replacing an older one): 0,
// ERROR_NOT_SUPPORTED for a resource under 256 bytes, ERROR_DISK_FULL when
// not all bytes were written (the partial file is removed), or the error of
// the failing call.
uint32_t ExtractResourceToFile(const char* path, const char* typeName, uint16_t id);
// Writes the script (without its terminating zero) beside the program: the
// program path with its extension replaced by "lst". 0, or the error of the
// failing call; a script not written whole is removed.
uint32_t WriteBootScriptFile(const char* script, const char* programPath);
// Adds the program's file name to BootExecute unless an entry equal in any
// letter case is there; every other entry is kept in its order.
uint32_t AddBootExecuteEntry(const char* programPath);

}  // namespace win32
