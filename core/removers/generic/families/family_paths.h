// Paths as Windows reads them from the registry, brought to one form so a
// service's image path or an AppInit_DLLs entry can be compared with the path
// of a scanned file.
#pragma once

#include <string>

// The DOS path of the Windows folder: the installation's own SystemRoot
// value, else "C:\WINDOWS".
std::u16string WindowsFolderDosPath();

// `text` with "%SystemRoot%", "%windir%", "%SystemDrive%", "\SystemRoot",
// a leading "\??\" and a path relative to the Windows folder ("system32\...")
// replaced, so that it reads as a DOS path ("C:\WINDOWS\system32\x.dll").
// Quotes around the whole text are dropped; anything else stays as it is.
// `windowsFolder` is WindowsFolderDosPath(), read once by callers that
// compare many paths.
std::u16string CanonicalWindowsPath(const std::u16string& text, const std::u16string& windowsFolder);
std::u16string CanonicalWindowsPath(const std::u16string& text);

// Whether two paths name the same file once both are in that form (letters
// compared without regard to case).
bool SameWindowsPath(const std::u16string& a, const std::u16string& b, const std::u16string& windowsFolder);
bool SameWindowsPath(const std::u16string& a, const std::u16string& b);
