#include "windows_tree.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "hive_writer.h"
#include "pe_builder.h"
#include "registry_ops.h"

namespace windows_tree {

namespace fs = std::filesystem;

namespace {

const char16_t* const kSessionManager =
    u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Control\\Session Manager";

bool WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

bool BuildTree(const std::string& root, const TTreeOptions& options, std::string* error) {
  std::error_code ec;
  // Drive folders are absolute paths: a relative one maps nothing.
  const fs::path drive = fs::absolute(fs::path(root) / "c", ec);
  const fs::path system32 = drive / "Windows" / "System32";
  const fs::path config = system32 / "config";
  fs::create_directories(config, ec);
  fs::create_directories(drive / "Windows" / "Temp", ec);
  if (ec) {
    *error = "cannot create " + config.string() + ": " + ec.message();
    return false;
  }
  if (!hive_writer::WriteEmptyHive((config / "SYSTEM").string(), "SYSTEM") ||
      !hive_writer::WriteEmptyHive((config / "SOFTWARE").string(), "SOFTWARE")) {
    *error = "cannot write the hives";
    return false;
  }
  setenv("PURGIX_DRIVE_C", drive.c_str(), 1);
  std::u16string bootExecute = u"autocheck autochk *";
  bootExecute.push_back(0);
  for (char c : options.ShortName + ".nt") bootExecute.push_back(static_cast<char16_t>(c));
  bootExecute.push_back(0);
  bootExecute.push_back(0);
  if (!NT_SUCCESS(registry_ops::CreatePath(u"\\Registry\\Machine\\SYSTEM\\Select")) ||
      !NT_SUCCESS(registry_ops::SetDword(u"\\Registry\\Machine\\SYSTEM\\Select", u"Current", 1)) ||
      !NT_SUCCESS(registry_ops::CreatePath(kSessionManager)) ||
      !NT_SUCCESS(registry_ops::SetValue(kSessionManager, u"BootExecute", REG_MULTI_SZ,
                                         bootExecute.data(), bootExecute.size() * 2))) {
    *error = "cannot fill the SYSTEM hive";
    return false;
  }
  if (options.CleanFiles) {
    fs::create_directories(drive / "Users" / "Demo" / "Documents", ec);
    fs::create_directories(drive / "Program Files" / "Tool", ec);
    if (ec || !WriteText(drive / "Users" / "Demo" / "Documents" / "readme.txt", "Hello.\r\n") ||
        !WriteText(drive / "Users" / "Demo" / "Documents" / "notes.txt", "Nothing to see.\r\n") ||
        !::WriteFileBytes((drive / "Program Files" / "Tool" / "tool.exe").string(),
                                    ::BuildSimpleExe())) {
      *error = "cannot write the clean files";
      return false;
    }
  }
  if (!options.ProgramToCopy.empty()) {
    const fs::path program = system32 / (options.ShortName + ".nt");
    fs::copy_file(options.ProgramToCopy, program, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      *error = "cannot copy the program: " + ec.message();
      return false;
    }
    fs::permissions(program, fs::perms::owner_all, fs::perm_options::add, ec);
  }
  if (!options.BootScript.empty() &&
      !WriteText(system32 / (options.ShortName + ".lst"), options.BootScript)) {
    *error = "cannot write the boot script";
    return false;
  }
  return true;
}

std::vector<std::u16string> ReadBootExecute() {
  std::vector<std::u16string> texts;
  ULONG type = 0;
  std::vector<uint8_t> data;
  if (!NT_SUCCESS(registry_ops::Query(kSessionManager, u"BootExecute", &type, &data))) return texts;
  std::u16string current;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) {
      if (current.empty()) break;
      texts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return texts;
}

}  // namespace windows_tree
