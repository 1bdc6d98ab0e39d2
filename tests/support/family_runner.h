// The runner of the families' verified-disinfection tests: a generated
// Windows tree (windows_tree.h) holding a family's infected files, clean
// goats and another family's files (family_tree.h); the built boot-time
// program run over it as the family's copy, from a boot script with a log;
// then the checks: the console and the log equal their expected files,
// every file the family must not touch is as it was, each infected file is
// the goat again (byte for byte where the repair restores exactly, or with
// the goat's entry point, sections and code), or is gone.
//
// Linux only (host folders, child processes, hivex's tools).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hive_writer.h"

namespace family_runner {

using TBytes = std::vector<uint8_t>;
// Files of the tree by path relative to drive C ('/' separated).
using TSnapshot = std::map<std::string, TBytes>;

// What became of one file the run acted on.
struct TOutcome {
  enum TKind {
    Goat,         // equals Expected byte for byte
    SameProgram,  // the goat's entry point, sections and code (Expected is the goat)
    Deleted,
  };
  std::string Path;
  TKind Kind;
  TBytes Expected;
};

// Compares `actual` with the expected file `dir`/`name`. A missing or
// different file fails naming the file and the command that writes it from
// this run (the test binary run for this test alone with
// PURGIX_UPDATE_EXPECTED=1, which writes the file instead of comparing);
// review what it wrote before committing it.
void ExpectTextFile(const std::string& dir, const std::string& name, const std::string& actual);

class TFamilyRun {
 public:
  // `binaryDir`: the build tree (PurgixBoot); `expectedDir`: where the
  // expected console and log files lie; `goatDir`: the goat programs.
  TFamilyRun(std::string binaryDir, std::string expectedDir, std::string goatDir);
  ~TFamilyRun();
  TFamilyRun(const TFamilyRun&) = delete;
  TFamilyRun& operator=(const TFamilyRun&) = delete;

  // The tree, the program as System32\<family>.nt, a boot script that scans
  // `target` and logs to C:\<family>.log, and the family's files. Sets
  // PURGIX_DRIVE_C (unset again by the destructor). False with a reason.
  bool Build(const std::string& family, const std::string& target, std::string* error);
  // Runs the program; its output with the tree's host folder written "<tree>".
  hive_writer::TToolResult Run();
  // Settings ("NAME=value") the program gets besides its drive.
  std::vector<std::string> Environment;

  std::string Drive() const;
  std::string HostPath(const std::string& rel) const;
  std::string Log() const;
  // Every file of the tree but the hives, the log and the program.
  TSnapshot Snapshot() const;
  const TSnapshot& Before() const { return Before_; }

  // ExpectTextFile for the expected file `name` of this run's folder.
  void ExpectFile(const std::string& name, const std::string& actual) const;
  // The console and the log of a run against <family>.txt and <family>.log.
  void ExpectConsoleAndLog(const hive_writer::TToolResult& run) const;
  // Files named in `outcomes` ended as each says; every other file is as it
  // was; no file appeared.
  void ExpectOutcomes(const std::vector<TOutcome>& outcomes) const;

  std::string HivePath(const std::string& hive) const;
  // hivexget's answer for a key (all values) or one value.
  hive_writer::TToolResult HiveGet(const std::string& hive, const std::string& key,
                                   const std::string& value = "") const;
  // The SOFTWARE hive byte for byte as before the run.
  void ExpectSoftwareHiveUntouched() const;

  const std::string& Root() const { return Root_; }

 private:
  std::string BinaryDir, ExpectedDir, GoatDir;
  std::string Root_, Family;
  TSnapshot Before_;
  TBytes SoftwareBefore;
};

// Whether `program` has the goat's entry point, sections (names, addresses,
// sizes, characteristics) and code (the bytes of its executable sections);
// a description of the first difference in *why.
bool SameProgram(const TBytes& program, const TBytes& goat, std::string* why);

// A program run under Wine (wine64 for 64-bit programs, which every x86-64
// host runs; wine for 32-bit ones, which need the kernel's 32-bit support)
// in an initialised prefix.
struct TWineRun {
  bool Ran = false;     // false: Wine cannot run it here; Reason says why
  std::string Reason;
  int ExitCode = -1;
  std::string Output;
};
TWineRun RunUnderWine(const std::string& program, unsigned bits, const std::string& prefix);

}  // namespace family_runner
