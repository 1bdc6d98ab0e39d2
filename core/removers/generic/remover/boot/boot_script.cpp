/*
 * Loads a boot script from disk and carries out its sections in the order they stand. The readers
 * take in the whole file and can cut it into zero-terminated lines; RunBootScript needs that
 * separated form, and at each section header it hands the lines after it to the matching runner.
 * The runners fetch their settings with GetScriptKeys and show the outcome on a task line. Of the
 * runners, only the scan section can return a failure that ends the script, since the others
 * return 0 even when their step failed.
 */
#include "remover/boot/boot_script.h"

#include <cstring>

#include "platform/nt_file.h"
#include "remover/boot/boot_script_text.h"
#include "remover/framework/descriptor.h"
#include "remover/framework/front_end.h"
#include "remover/framework/remover.h"
#include "remover/framework/remover_table.h"
#include "remover/framework/run_outcome.h"
#include "remover/framework/text_helpers.h"
#include "runtime/file.h"
#include "runtime/file_security.h"
#include "runtime/registry_values.h"

namespace {

constexpr uint32_t COPY_CHUNK = 4096;
constexpr uint32_t REMOVE_SERVICE_BY_NAME_WITH_FILES = 0x201;
constexpr uint32_t HIVE_MACHINE = 0;
constexpr uint32_t HIVE_USER = 1;

const char16_t* const kBootRunScheduled =
    u"Purgix will complete its work during next system boot.\nPlease, save your work and reboot "
    u"your PC as soon as possible.";

// Finishes a begun task line with "OK" or "Failed".
void FinishStep(TTaskRecord* task, bool ok) { UpdateTask(task, ok ? FS_OK : FS_FAILED, true); }

}  // namespace

namespace {

// *text is written only on success, so after a false return the caller still has its old text.
bool ReadScriptAt(const std::u16string& scriptPath, bool separate, std::string* text) {
  TykBasFile file;
  if (file.Open(scriptPath.c_str(), TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_READ, 0) < 0) return false;
  int64_t size = 0;
  // The upper limit also keeps the casts of size to size_t and uint32_t below from losing digits.
  if (file.GetSize(&size) < 0 || size < 0 || size > static_cast<int64_t>(BOOT_SCRIPT_MAX_BYTES))
    return false;
  std::string data(static_cast<size_t>(size), '\0');
  uint32_t got = 0;
  // An empty file skips the read and counts as an empty script. A short read is a failure, so that
  // half a script is not passed on as a whole one.
  if (size > 0 && (file.ReadAt(0, data.data(), static_cast<uint32_t>(size), &got, nullptr) < 0 ||
                   got != static_cast<uint32_t>(size)))
    return false;
  file.Close();
  // The text ends at its first zero byte, as a C string would.
  data.resize(std::strlen(data.c_str()));
  // This has to follow the cut at the first zero byte: separating puts a zero after each line, and
  // strlen would then keep the first line alone.
  if (separate) SeparateScriptLines(&data);
  *text = std::move(data);
  return true;
}

}  // namespace

// Unlike ReadProgramBootScript, this accepts a bare or relative name, because BootScriptPathFor
// swaps the extension without asking for a folder.
bool ReadBootScriptFile(const char16_t* path, bool separate, std::string* text) {
  if (!path) return false;
  return ReadScriptAt(BootScriptPathFor(path), separate, text);
}

bool ReadProgramBootScript(const char16_t* programPath, std::string* text) {
  std::u16string scriptPath;
  if (!programPath || !BootScriptBesideProgram(programPath, &scriptPath)) return false;
  return ReadScriptAt(scriptPath, true, text);
}

TResultCode TRemoverEx::RunScanFilesSection(const char* lines) {
  // The line keeps its "Scanning" status; the file lines overwrite it.
  ReleaseTask(BeginTask(u"Scanning files ...", nullptr, FS_SCANNING, false));
  char16_t virusName[SCRIPT_VALUE_CHARS];
  char16_t logFile[SCRIPT_VALUE_CHARS];
  TScriptKey keys[] = {{"VirusName", 2, nullptr, virusName}, {"LogFile", 2, nullptr, logFile}};
  // GetScriptKeys empties both buffers before it reads, so a missing key leaves "" here and not
  // stack garbage; the message below relies on that to tell an absent name from an unknown one.
  if (GetScriptKeys(lines, keys, 2) < 0) return RC_NOT_IMPLEMENTED;
  const TRemoverTableRow* row = FindRemoverByVirusName(virusName);
  if (!row) {
    // Said, or the run would end "not complete" with no word of why.
    ReportJournalLines({{virusName[0] ? u"Boot script: no family of this program is named " + std::u16string(virusName)
                                     : std::u16string(u"Boot script: [ScanFiles] names no family (VirusName=)"),
                         FS_FAILED}});
    return RC_NOT_IMPLEMENTED;
  }
  // The table's own spelling is kept from here on, and it is set before Install runs on this
  // object.
  VirusName = row->VirusName;
  if (row->Install) {
    // A nonzero result leaves before the log is opened and before the first target is scanned.
    TResultCode installed = row->Install(this);
    if (installed != 0) return installed;
  }
  if (logFile[0]) NoteRunLog(logFile, OpenLog(logFile));
  LogWrite(u"Log from Purgix (");
  LogWrite(row->VirusName);
  LogWrite(u")\n\n");
  TResultCode r = 0;
  for (const char* line = lines; line && *line; line = NextScriptLine(line)) {
    if (*line == '[') break;
    // r is still 0 here, as a nonzero result leaves the loop at once, so a stop by the user is not
    // returned as a failed section.
    if (::ShouldStop()) break;
    // Keys and targets share the section, and the '=' tells them apart: "LogFile=C:\a.log" was
    // read above, while "C:\folder" is a target.
    if (*line == ';' || std::strchr(line, '=')) continue;
    char16_t target[SCRIPT_VALUE_CHARS];
    size_t i = 0;
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended: E9 becomes
    // U+00E9, not U+FFE9. At most 259 characters are taken, which leaves the last element for the
    // zero.
    for (; line[i] && i < SCRIPT_VALUE_CHARS - 1; ++i) target[i] = static_cast<unsigned char>(line[i]);
    target[i] = 0;
    r = ScanTarget(target);
    if (r != 0) {
      // The targets after it are said, not dropped in silence.
      for (const char* rest = NextScriptLine(line); rest && *rest && *rest != '['; rest = NextScriptLine(rest)) {
        // The same test as in the scan loop, so that keys and comments are not reported as
        // targets.
        if (*rest == ';' || std::strchr(rest, '=')) continue;
        std::u16string left;
        for (size_t k = 0; rest[k] && k < SCRIPT_VALUE_CHARS - 1; ++k) left += static_cast<unsigned char>(rest[k]);
        ReportNotScanned(left.c_str());
      }
      break;
    }
  }
  if (Log) {
    LogWrite(u"\n");
    CloseLog();
  }
  return r;
}

TResultCode TRemoverEx::RunCopyFileSection(const char* lines) {
  TTaskRecord* task = BeginTask(u"Copying file ...", nullptr, -1, false);
  char16_t source[SCRIPT_VALUE_CHARS];
  char16_t target[SCRIPT_VALUE_CHARS];
  TScriptKey keys[] = {{"SourceName", 2, nullptr, source}, {"TargetName", 2, nullptr, target}};
  // A missing or empty name fails this step alone; the 0 returned lets RunBootScript go on to the
  // next section.
  if (GetScriptKeys(lines, keys, 2) < 0 || !source[0] || !target[0]) {
    FinishStep(task, false);
    return 0;
  }
  TykBasFile in;
  TykBasFile out;
  // The target is opened only once the source is open, so a missing source does not leave an empty
  // target behind.
  bool ok = in.Open(source, TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_READ, 0) >= 0 &&
            out.Open(target, TYK_CREATE_NEW, TYK_ACCESS_WRITE, TYK_SHARE_READ, 0) >= 0;
  if (ok) {
    uint8_t buffer[COPY_CHUNK];
    for (;;) {
      uint32_t got = 0;
      TResultCode r = in.Read(buffer, COPY_CHUNK, &got, nullptr);
      if (r < 0 || got == 0) break;
      uint32_t written = 0;
      // A copy that could not be written whole is a failed copy.
      if (out.Write(buffer, got, &written, nullptr) < 0 || written != got) {
        ok = false;
        break;
      }
    }
  }
  FinishStep(task, ok);
  return 0;
}

TResultCode TRemoverEx::RunFullAccessSection(const char* lines) {
  TTaskRecord* task = BeginTask(u"Setting file access ...", nullptr, -1, false);
  char16_t fileName[SCRIPT_VALUE_CHARS];
  TScriptKey keys[] = {{"FileName", 2, nullptr, fileName}};
  bool ok = GetScriptKeys(lines, keys, 1) >= 0 && fileName[0] &&
            NT_SUCCESS(GrantFileAccess(fileName, GENERIC_ALL));
  FinishStep(task, ok);
  return 0;
}

TResultCode TRemoverEx::RunDeleteFileSection(const char* lines) {
  TTaskRecord* task = BeginTask(u"Deleting file ...", nullptr, -1, false);
  char16_t fileName[SCRIPT_VALUE_CHARS];
  TScriptKey keys[] = {{"FileName", 2, nullptr, fileName}};
  // The name is tested first, so ForceDeleteFile is not called with an empty path.
  bool ok = GetScriptKeys(lines, keys, 1) >= 0 && fileName[0] && ForceDeleteFile(fileName) == 0;
  FinishStep(task, ok);
  return 0;
}

TResultCode TRemoverEx::RunDeleteServiceSection(const char* lines) {
  char16_t serviceName[SCRIPT_VALUE_CHARS];
  TScriptKey keys[] = {{"ServiceName", 2, nullptr, serviceName}};
  // Read before the task begins, because the task line shows the name. The result can be ignored:
  // the one failure is an unknown key type, and the buffer is "" when the key is missing.
  GetScriptKeys(lines, keys, 1);
  TTaskRecord* task = BeginTask(u"Deleting service %s ...", serviceName, -1, false);
  bool ok = serviceName[0] && RemoveService(serviceName, REMOVE_SERVICE_BY_NAME_WITH_FILES) == 0;
  FinishStep(task, ok);
  if (ok) ShowMessage(kBootRunScheduled);
  return 0;
}

TResultCode TRemoverEx::RunRegSetValueSection(const char* lines) {
  TTaskRecord* task = BeginTask(u"Setting registry value ...", nullptr, -1, false);
  char16_t hiveName[SCRIPT_VALUE_CHARS];
  char16_t keyName[SCRIPT_VALUE_CHARS];
  char16_t valueName[SCRIPT_VALUE_CHARS];
  char16_t value[SCRIPT_VALUE_CHARS];
  TScriptKey keys[] = {{"HiveName", 2, nullptr, hiveName},
                       {"KeyName", 2, nullptr, keyName},
                       {"ValueName", 2, nullptr, valueName},
                       {"Value", 2, nullptr, value}};
  // Value may be missing or empty, in which case an empty string is written; the key and value
  // names must be present.
  bool ok = GetScriptKeys(lines, keys, 4) >= 0 && keyName[0] && valueName[0];
  uint32_t hive = HIVE_MACHINE;
  // Without HiveName the machine hive is used. A name other than MACHINE or USER fails the step,
  // so that a typing mistake does not write to the wrong hive.
  if (ok && hiveName[0]) {
    if (EqualNoCaseAscii(hiveName, u"MACHINE")) {
      hive = HIVE_MACHINE;
    } else if (EqualNoCaseAscii(hiveName, u"USER")) {
      hive = HIVE_USER;
    } else {
      ok = false;
    }
  }
  if (ok) ok = NT_SUCCESS(WriteRegistryString(hive, keyName, valueName, value));
  FinishStep(task, ok);
  return 0;
}

TResultCode TRemoverEx::RunBootScript(const char* lines) {
  ScriptRun = true;
  // The walk goes line by line through section bodies as well, which does no harm because a body
  // line is not a header and is passed over below.
  for (const char* line = lines; line && *line && !::ShouldStop(); line = NextScriptLine(line)) {
    if (*line == ';') continue;
    TScriptSection section = ScriptSectionOf(line);
    if (section == kSectionNone) continue;
    const char* body = NextScriptLine(line);
    TResultCode r = 0;
    switch (section) {
      case kSectionScanFiles: r = RunScanFilesSection(body); break;
      case kSectionCopyFile: r = RunCopyFileSection(body); break;
      case kSectionFullAccess: r = RunFullAccessSection(body); break;
      case kSectionDeleteFile: r = RunDeleteFileSection(body); break;
      case kSectionDeleteService: r = RunDeleteServiceSection(body); break;
      case kSectionRegSetValue: r = RunRegSetValueSection(body); break;
      case kSectionNone: break;
    }
    // A failed scan section drops the sections after it. The failure is passed on through
    // RunFailed, as the function itself returns 0 in either case.
    if (r != 0) {
      RunFailed = true;
      break;
    }
  }
  return 0;
}
