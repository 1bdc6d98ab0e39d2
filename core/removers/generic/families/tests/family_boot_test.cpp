// End to end: the built boot-time program run as each family's remover over
// a generated Windows tree holding that family's infected files (some
// infected twice), clean files and a file of another family (the family
// runner of tests/support). Console and log are compared with expected
// files; every file the run must not touch is compared byte for byte;
// cleaned files are compared with the goat they were made from; registry
// changes are read back with hivex's tools.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "families/tests/family_tree_fixture.h"
#include "support/family_infector.h"
#include "support/family_infector_hooks.h"
#include "support/family_infector_virut.h"
#include "support/family_runner.h"
#include "support/file_bytes.h"
#include "support/pe_patcher.h"

namespace {

using family_runner::TOutcome;

const std::string kFamilyBootGoats = PURGIX_FAMILY_GOAT_DIR;


class FamilyBoot : public ::testing::Test {
 protected:
  void Build(const std::string& family, const std::string& target = "C:\\") {
    Run = std::make_unique<family_runner::TFamilyRun>(
        PURGIX_BINARY_DIR, std::string(PURGIX_SOURCE_DIR) + "/core/removers/generic/families/tests/data/boot", kFamilyBootGoats);
    std::string error;
    ASSERT_TRUE(Run->Build(family, target, &error)) << error;
  }
  // A setting that cannot serve stops the run before anything is scanned:
  // "<what> cannot be used", with the reason, and the tree as it was.
  struct TRefusedSetting {
    const char* Name;
    std::string Setting;  // VARIABLE=value
    const char* Says;
  };
  void ExpectRefused(const std::string& what, const std::vector<TRefusedSetting>& cases) {
    for (const TRefusedSetting& c : cases) {
      SCOPED_TRACE(c.Name);
      Run->Environment = {c.Setting};
      const auto r = Run->Run();
      ASSERT_FALSE(r.TimedOut);
      EXPECT_EQ(r.ExitCode, 2);
      EXPECT_NE(r.Output.find(what + " cannot be used; nothing was scanned."), std::string::npos) << r.Output;
      EXPECT_NE(r.Output.find(c.Says), std::string::npos) << r.Output;
      EXPECT_EQ(r.Output.find("Goat"), std::string::npos) << r.Output;
      EXPECT_EQ(Run->Snapshot(), Run->Before());
    }
  }
  std::unique_ptr<family_runner::TFamilyRun> Run;
};

TEST_F(FamilyBoot, SluginHostsRestoredExactlyAndItsDllDeleted) {
  Build("zqslugin");
  auto r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 1) << "infections were found";
  Run->ExpectConsoleAndLog(r);
  // The program infected twice is "Cleaned" once, when no layer is left.
  Run->ExpectOutcomes({{"Program Files/Goat/goat.exe", TOutcome::Goat, Goat("goat_x86.exe")},
                       {"Program Files/Goat/twice.exe", TOutcome::Goat, Goat("goat_x86.exe")},
                       {"Program Files/Goat/goat.dll", TOutcome::Goat, Goat("goat_x86.dll")},
                       {"Windows/System32/wshelp.dll", TOutcome::Deleted, {}}});
  Run->ExpectSoftwareHiveUntouched();
}

// "It still runs": the repaired program under Wine, where Wine can run the
// 32-bit goat here at all.
TEST_F(FamilyBoot, SluginRepairedProgramStillRunsUnderWine) {
  Build("zqslugin");
  ASSERT_FALSE(Run->Run().TimedOut);
  const auto run = family_runner::RunUnderWine(Run->HostPath("Program Files/Goat/twice.exe"), 32, PURGIX_WINE_PREFIX);
  if (!run.Ran) GTEST_SKIP() << run.Reason;
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_NE(run.Output.find("goat ok 499500"), std::string::npos) << run.Output;
}

TEST_F(FamilyBoot, BeastBlocksZeroedOnlyWhereBothAreFound) {
  Build("zqbeast");
  auto r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  Run->ExpectConsoleAndLog(r);
  // The documents the blocks were written into, byte for byte; the one
  // holding both blocks twice loses both pairs.
  Run->ExpectOutcomes(
      {{"Users/Demo/Documents/report.doc", TOutcome::Goat, Run->Before().at("Users/Demo/Documents/clean.doc")},
       {"Users/Demo/Documents/twice.doc", TOutcome::Goat, Run->Before().at("Users/Demo/Documents/long.doc")}});
  Run->ExpectSoftwareHiveUntouched();
}

TEST_F(FamilyBoot, DownadupFilesDeletedWithTheServicesThatLoadThem) {
  Build("zqdndup");
  ASSERT_EQ(Run->HiveGet("SYSTEM", "ControlSet001\\Services\\kbdsvc\\Parameters", "ServiceDll").ExitCode, 0);
  auto services = [&] {
    return hive_writer::RunTool({"hivexsh", Run->HivePath("SYSTEM")}, "cd ControlSet001\\Services\nls\n").Output;
  };
  EXPECT_EQ(services(), "goodsvc\nkbdflt\nkbdsvc\n");
  auto r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  Run->ExpectConsoleAndLog(r);
  Run->ExpectOutcomes({{"Windows/System32/kbdsvc.dll", TOutcome::Deleted, {}},
                       {"Windows/System32/mssvc.dll", TOutcome::Deleted, {}},
                       {"Windows/System32/drivers/kbdflt.sys", TOutcome::Deleted, {}}});
  // The services named through %SystemRoot% and a folder relative to
  // Windows are gone; the one loading a clean DLL stays, whole.
  EXPECT_EQ(services(), "goodsvc\n");
  EXPECT_NE(Run->HiveGet("SYSTEM", "ControlSet001\\Services\\kbdsvc").ExitCode, 0);
  EXPECT_NE(Run->HiveGet("SYSTEM", "ControlSet001\\Services\\kbdflt").ExitCode, 0);
  auto kept = Run->HiveGet("SYSTEM", "ControlSet001\\Services\\goodsvc\\Parameters", "ServiceDll");
  EXPECT_EQ(kept.ExitCode, 0);
  EXPECT_EQ(kept.Output, "%SystemRoot%\\system32\\goodsvc.dll\n");
}

// A setting's text in a file below the run's folder, and the variable that
// names it.
std::string SettingFile(const family_runner::TFamilyRun& run, const char* variable, const std::string& text,
                        const std::string& name) {
  const std::string path = run.Root() + "/" + name;
  WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
  return std::string(variable) + "=" + path;
}

std::string PEPatchXAddressFile(const family_runner::TFamilyRun& run, const std::string& text,
                                const std::string& name = "pepatchx-address.txt") {
  return SettingFile(run, PEPATCHX_ADDRESS_VARIABLE, text, name);
}

TEST_F(FamilyBoot, PEPatchXProgramRepairedThroughItsEntryPointPatchDeletedLookalikeKept) {
  Build("zqpatchx");
  Run->Environment = {PEPatchXAddressFile(*Run, std::string(family_infector::kPEPatchXTestAddress) + "\r\n")};
  auto r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  Run->ExpectConsoleAndLog(r);
  // The patched programs run in the emulated machine to their entry point,
  // where the family reads what the patch did; the repair gives back the
  // goat byte for byte, one patch at a time for the program patched twice.
  Run->ExpectOutcomes({{"Windows/Temp/patch.exe", TOutcome::Deleted, {}},
                       {"Program Files/Goat/patched.exe", TOutcome::Goat, Goat("goat_x86.exe")},
                       {"Program Files/Goat/twice.exe", TOutcome::Goat, Goat("goat_x86.exe")}});
  Run->ExpectSoftwareHiveUntouched();
}

TEST_F(FamilyBoot, BDG3SVXDllFoundAtItsEntryPointDeletedAndTakenOutOfAppInitDlls) {
  Build("zqbg3svx", "<windir>");
  auto r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 1) << "infections were found";
  Run->ExpectConsoleAndLog(r);
  // The infected DLL runs in the emulated machine to its entry point and
  // is deleted; the clean DLL beside it and the copy outside the Windows
  // folder stay as they were.
  Run->ExpectOutcomes({{"Windows/System32/svxhook.dll", TOutcome::Deleted, {}}});
  const std::string key = "Microsoft\\Windows NT\\CurrentVersion\\Windows";
  // Only the backdoor's own name leaves the value; the key's other values
  // are kept.
  EXPECT_EQ(Run->HiveGet("SOFTWARE", key, "AppInit_DLLs").Output, "other.dll\n");
  EXPECT_EQ(Run->HiveGet("SOFTWARE", key, "Device").Output, "winspool,Ne00:\n");
}

TEST_F(FamilyBoot, ElkernBothFormsFaultInTheMachineAndGoBackToTheGoat) {
  Build("zqelkern");
  auto r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 2) << "a file could not be cleaned";
  Run->ExpectConsoleAndLog(r);
  // The body's exception-frame set-up faults (FS cleared), its hand-over
  // code is stepped to the host's entry; the body is zero-filled in place:
  // the cave goat byte for byte. The copy that never put the host's bytes
  // back is "Corrupt" and stays as it was.
  // The body appended to the last section is zero-filled there, the
  // section as long as the virus left it.
  const auto exe = Goat("goat_x86.exe");
  pe_patcher::TPePatcher appended(family_infector::ElkernGoat(exe, 'A', false));
  ASSERT_TRUE(appended.ExtendLastSection(std::vector<uint8_t>(family_infector::kElkernBody, 0)));
  Run->ExpectOutcomes({{"Program Files/Goat/elkerna.exe", TOutcome::Goat, family_infector::ElkernGoat(exe, 'A')},
                       {"Program Files/Goat/elkernb.exe", TOutcome::Goat, family_infector::ElkernGoat(exe, 'B')},
                       {"Program Files/Goat/appended.exe", TOutcome::Goat, appended.Bytes()}});
  Run->ExpectSoftwareHiveUntouched();
}

// The program whose body stays in its section as zeros still runs, where
// Wine can run the 32-bit goat here at all.
TEST_F(FamilyBoot, ElkernRepairedProgramStillRunsUnderWine) {
  Build("zqelkern");
  ASSERT_FALSE(Run->Run().TimedOut);
  const auto run =
      family_runner::RunUnderWine(Run->HostPath("Program Files/Goat/appended.exe"), 32, PURGIX_WINE_PREFIX);
  if (!run.Ran) GTEST_SKIP() << run.Reason;
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_NE(run.Output.find("goat ok 499500"), std::string::npos) << run.Output;
}

TEST_F(FamilyBoot, VampiroBodyFaultsAtItsStartAndIsCutOff) {
  Build("zqvampir");
  auto r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 1) << "infections were found";
  Run->ExpectConsoleAndLog(r);
  // The host's entry bytes back, the version mark taken off, the body cut
  // off at its file boundary: the goat byte for byte.
  Run->ExpectOutcomes({{"Program Files/Goat/vampiro.exe", TOutcome::Goat,
                        pe_patcher::NormaliseGoat(Goat("goat_x86.exe"), 0xE0000000)}});
  Run->ExpectSoftwareHiveUntouched();
}

TEST_F(FamilyBoot, HezhiHostBytesCapturedFromTheVirusOwnWrite) {
  Build("zqhezhi");
  auto r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 2) << "a file could not be cleaned";
  Run->ExpectConsoleAndLog(r);
  // The frame set-up faults, the virus's handler takes its later fault, the
  // "DELPHI" event is answered as existing and the 512-byte write captured:
  // the goat byte for byte. The copy whose write is short stays as it was.
  const auto goat = pe_patcher::NormaliseGoat(Goat("goat_x86.exe"), 0xE0000040);
  Run->ExpectOutcomes({{"Program Files/Goat/hezhi.exe", TOutcome::Goat, goat},
                       {"Program Files/Goat/kept.exe", TOutcome::Goat, goat}});
  Run->ExpectSoftwareHiveUntouched();
}

TEST_F(FamilyBoot, GaelicumProgramsRunToTheirEntryAndCutBackToTheGoat) {
  Build("zqgael");
  auto r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 1) << "infections were found";
  Run->ExpectConsoleAndLog(r);
  // The entry code names the host's entry; the body is cut off, the mark
  // cleared: the goat byte for byte, one layer a scan for the program
  // infected twice.
  const auto goat = pe_patcher::NormaliseGoat(Goat("goat_x86.exe"), 0xE0000000);
  Run->ExpectOutcomes({{"Program Files/Goat/gael.exe", TOutcome::Goat, goat},
                       {"Program Files/Goat/twice.exe", TOutcome::Goat, goat}});
  Run->ExpectSoftwareHiveUntouched();
}

TEST_F(FamilyBoot, PrependerHostsMovedBackDroppedFilesAndTheCompanionDeleted) {
  Build("zqprepnd");
  auto r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 2) << "a file could not be cleaned";
  Run->ExpectConsoleAndLog(r);
  // Both forms give back the host byte for byte; the host the resource form
  // left beside its file goes, a file of that name with other content
  // stays; a carrier whose host is no program stays as it was ("Can't
  // clean"), and so do the "_desktop.ini" files that are no date mark.
  const auto goat = Goat("goat_x86.exe");
  Run->ExpectOutcomes({{"Program Files/Goat/app.exe", TOutcome::Goat, goat},
                       {"Program Files/Goat/tool.exe", TOutcome::Goat, goat},
                       {"Program Files/Goat/res.exe", TOutcome::Goat, goat},
                       {"Program Files/Goat/res .exe", TOutcome::Deleted, {}},
                       {"Program Files/Goat/keep.exe", TOutcome::Goat, goat},
                       {"Program Files/Goat/_desktop.ini", TOutcome::Deleted, {}},
                       {"Windows/System32/pmnlm.exe", TOutcome::Deleted, {}},
                       {"Windows/dll.dll", TOutcome::Deleted, {}}});
  Run->ExpectSoftwareHiveUntouched();
}

TEST_F(FamilyBoot, LuderPatchesUndoneWormCopiesDeletedArchivesReported) {
  Build("zqluder");
  auto r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 1) << "infections were found";
  Run->ExpectConsoleAndLog(r);
  // The patched programs without emulation, whatever the stamp's high
  // word; the worm's copies after a run to their entry; the copy inside an
  // archive is reported there and the archive left whole (members are
  // never repaired), as is the archive whose member has another size.
  const auto goat = pe_patcher::NormaliseGoat(Goat("goat_x86.exe"));
  Run->ExpectOutcomes({{"Program Files/Goat/patched.exe", TOutcome::Goat, goat},
                       {"Program Files/Goat/stamped.exe", TOutcome::Goat, goat},
                       {"Users/Demo/Downloads/worm.exe", TOutcome::Deleted, {}},
                       {"Users/Demo/Downloads/card.exe", TOutcome::Deleted, {}}});
  Run->ExpectSoftwareHiveUntouched();
}

TEST_F(FamilyBoot, MabezatHostBytesPutBackAndItsFilesDeleted) {
  Build("zqmabez");
  auto r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 1) << "infections were found";
  Run->ExpectConsoleAndLog(r);
  // The program is single-stepped until the virus copies its data block;
  // the kept bytes go back and the file ends at the host's size. The one
  // whose block names another size is found but left as it was.
  Run->ExpectOutcomes({{"Program Files/Goat/goat.exe", TOutcome::Goat, Goat("goat_x86.exe")},
                       {"autorun.inf", TOutcome::Deleted, {}},
                       {"Documents and Settings/tazebama.dll", TOutcome::Deleted, {}},
                       {"Windows/Temp/zPharaoh.exe", TOutcome::Deleted, {}}});
  Run->ExpectSoftwareHiveUntouched();
}

TEST_F(FamilyBoot, PariteRecordsReadBehindTheDecryptorAndTheSectionRemoved) {
  Build("zqparite");
  auto r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 2) << "a corrupt file was left";
  Run->ExpectConsoleAndLog(r);
  // Single-stepped through the decryptor to the decrypted record: the
  // patches go back and the added section goes, giving the goat byte for
  // byte (with the entry kept plain or encoded); a record naming another
  // image base leaves its file "Corrupt" and whole; the dropped DLL goes.
  const auto goat = pe_patcher::NormaliseGoat(Goat("goat_x86.exe"));
  Run->ExpectOutcomes({{"Program Files/Goat/parite.exe", TOutcome::Goat, goat},
                       {"Program Files/Goat/encoded.exe", TOutcome::Goat, goat},
                       {"Windows/System32/pdrop.dll", TOutcome::Deleted, {}}});
  Run->ExpectSoftwareHiveUntouched();
}

// The marker texts the tests' DLLs carry, in a file the program's setting
// names.
std::string KrizMarkersFile(const family_runner::TFamilyRun& run, const std::string& text,
                            const std::string& name = "kriz-markers.txt") {
  return SettingFile(run, KRIZ_MARKERS_VARIABLE, text, name);
}

TEST_F(FamilyBoot, KrizEntryRestoredBodyZeroedMarkedDllDeletedSystemLibraryKept) {
  Build("zqkriz");
  Run->Environment = {KrizMarkersFile(*Run, family_infector::KrizTestMarkerSetting())};
  auto r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  Run->ExpectConsoleAndLog(r);
  // On a cave goat the zeroed body is the cave again: the goat byte for
  // byte. On a plain goat the zeroed body stays in the last section: the
  // goat with 0x200 zero bytes more there (and it still runs, below). The
  // second variant and the system's kernel32.dll are "Can't clean" and
  // stay as they were.
  pe_patcher::TPePatcher grown(pe_patcher::NormaliseGoat(Goat("goat_x86.exe"), 0xE0000000));
  ASSERT_TRUE(grown.ExtendLastSection(std::vector<uint8_t>(0x200, 0)));
  Run->ExpectOutcomes({{"Program Files/Goat/cave.exe", TOutcome::Goat, pe_patcher::CaveGoat(Goat("goat_x86.exe"))},
                       {"Program Files/Goat/kriz.exe", TOutcome::Goat, grown.Bytes()},
                       {"Program Files/Goat/plugin.dll", TOutcome::Deleted, {}}});
  Run->ExpectSoftwareHiveUntouched();
}

// Without the marker texts no DLL is judged, and the run says so once;
// texts that cannot serve stop the run before anything is scanned, naming
// the length a text must have.
TEST_F(FamilyBoot, KrizDllCheckNeedsTheMarkerTexts) {
  Build("zqkriz");
  auto r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  const std::string notice = "The Kriz marker texts are not set (PURGIX_KRIZ_MARKERS): infected DLLs are not looked for.";
  const size_t at = r.Output.find(notice);
  EXPECT_NE(at, std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find(notice, at + 1), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("plugin.dll"), std::string::npos) << r.Output;
  EXPECT_EQ(Run->Snapshot().at("Program Files/Goat/plugin.dll"), Run->Before().at("Program Files/Goat/plugin.dll"));

  Build("zqkriz");
  std::string shortText = family_infector::KrizTestMarkerSetting();
  shortText.erase(shortText.find('\n') - 1, 1);  // the first text one character short
  ExpectRefused(
      "the Kriz marker texts",
      {{"a text too short", KrizMarkersFile(*Run, shortText, "short.txt"), "marker text 1 has 17 characters; it must have 18"},
       {"four texts", KrizMarkersFile(*Run, "a\nb\nc\nd\n", "four.txt"), "it holds 4 lines"},
       {"no such file", std::string(KRIZ_MARKERS_VARIABLE) + "=" + Run->Root() + "/none.txt", "cannot be read"}});
}

// Without the download address no PEPatch.X file is told, and the run says
// so once; an address that cannot serve stops the run before anything is
// scanned, saying why.
TEST_F(FamilyBoot, PEPatchXNeedsTheDownloadAddress) {
  Build("zqpatchx");
  auto r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  const std::string notice = "The PEPatch.X download address is not set (PURGIX_PEPATCHX_ADDRESS): patched "
                             "programs and the patch program are not looked for.";
  const size_t at = r.Output.find(notice);
  EXPECT_NE(at, std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find(notice, at + 1), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("Cleaned"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("Deleted"), std::string::npos) << r.Output;
  EXPECT_EQ(r.ExitCode, 2) << "nothing was checked: no all-clear";
  EXPECT_EQ(Run->Snapshot(), Run->Before());

  // Another address than the patches carry finds nothing either.
  Build("zqpatchx");
  Run->Environment = {PEPatchXAddressFile(*Run, "http://another-host.test/downloads/x.exe")};
  r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Output.find(notice), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("Cleaned"), std::string::npos) << r.Output;
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(Run->Snapshot(), Run->Before());

  ExpectRefused(
      "the PEPatch.X download address",
      {{"too short", PEPatchXAddressFile(*Run, "http://goat-patch.test/", "short.txt"),
        "the address has 23 characters; the patch's first 24 are compared, so it must have at least 24"},
       {"not http", PEPatchXAddressFile(*Run, "ftp://goat-patch.test/downloads/payload.exe", "ftp.txt"),
        "the address must begin with http://"},
       {"two lines",
        PEPatchXAddressFile(*Run, std::string(family_infector::kPEPatchXTestAddress) + "\nhttp://x\n", "two.txt"),
        "it holds more than one line"},
       {"a blank", PEPatchXAddressFile(*Run, "http://goat-patch.test/down loads/payload.exe", "blank.txt"),
        "the address holds a blank or a control character"},
       {"no such file", std::string(PEPATCHX_ADDRESS_VARIABLE) + "=" + Run->Root() + "/none.txt", "cannot be read"}});
}

// The repaired program that is not its goat byte for byte still runs.
TEST_F(FamilyBoot, KrizRepairedProgramStillRunsUnderWine) {
  Build("zqkriz");
  ASSERT_FALSE(Run->Run().TimedOut);
  const auto run = family_runner::RunUnderWine(Run->HostPath("Program Files/Goat/kriz.exe"), 32, PURGIX_WINE_PREFIX);
  if (!run.Ran) GTEST_SKIP() << run.Reason;
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_NE(run.Output.find("goat ok 499500"), std::string::npos) << run.Output;
}

TEST_F(FamilyBoot, MagistrHostBytesFromBothVariantsAndTheBodyCut) {
  Build("zqmagist");
  auto r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 1) << "infections were found";
  Run->ExpectConsoleAndLog(r);
  // The branches into the last section lead to the call; behind it the
  // variant's code says where the 512 host bytes lie (XOR-keyed in the
  // second): written back over the entry, the body cut off.
  const auto goat = pe_patcher::NormaliseGoat(Goat("goat_x86.exe"), 0xE0000000);
  Run->ExpectOutcomes({{"Program Files/Goat/magistr.exe", TOutcome::Goat, goat},
                       {"Program Files/Goat/keyed.exe", TOutcome::Goat, goat}});
  Run->ExpectSoftwareHiveUntouched();
}

// ---------------------------------------------------------------- hooked API calls

TEST_F(FamilyBoot, SalityHostCodeTakenWhereItsDecryptorPutsItBackDroppedFilesDeleted) {
  Build("zqslt");
  auto r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 2) << "a file could not be cleaned";
  Run->ExpectConsoleAndLog(r);
  // The decryptor is stepped until the host's code is back (its
  // CreateMutexA or the host's own entry tell); the code is written back
  // and the body cut off at its start: the goat byte for byte. The copy that
  // never puts the code back is "Can't clean" and stays as it was.
  const auto exe = Goat("goat_x86.exe");
  Run->ExpectOutcomes({{"Program Files/Goat/sality.exe", TOutcome::Goat, family_infector::SalityGoat(exe, true)},
                       {"Program Files/Goat/entry.exe", TOutcome::Goat, family_infector::SalityGoat(exe, false)},
                       {"Windows/System32/drivers/amsint32.sys", TOutcome::Deleted, {}},
                       {"Windows/System32/wmdrtc32.dll", TOutcome::Deleted, {}}});
  Run->ExpectSoftwareHiveUntouched();
}

TEST_F(FamilyBoot, AlmanDropRefusedCopySteppedToBothVariantsBackToTheGoat) {
  Build("zqalman");
  auto r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 1) << "infections were found";
  Run->ExpectConsoleAndLog(r);
  // Only the APIs of the drop run; the drop of linkinfo.dll is refused and
  // the copy of the host's bytes stepped to: the section removed (65) or
  // cut (66), the goat byte for byte.
  const auto exe = Goat("goat_x86.exe");
  Run->ExpectOutcomes({{"Program Files/Goat/alman.exe", TOutcome::Goat, family_infector::AlmanGoat(exe, 65)},
                       {"Program Files/Goat/almanb.exe", TOutcome::Goat, family_infector::AlmanGoat(exe, 66)},
                       {"Windows/linkinfo.dll", TOutcome::Deleted, {}},
                       {"Windows/System32/drivers/nvmini.sys", TOutcome::Deleted, {}}});
  Run->ExpectSoftwareHiveUntouched();
}

// ---------------------------------------------------------------- Virut

TEST_F(FamilyBoot, VirutProgramsOfEveryEntryFormAndTheWebPageRepaired) {
  Build("zqvirut");
  auto r = Run->Run();
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 2) << "a file could not be cleaned";
  Run->ExpectConsoleAndLog(r);
  // Each program run through its decryptor to the body's Create call and
  // followed back to the host: the goat byte for byte; the decryptor
  // written into the entry section leaves its last jump there. The copy
  // whose body never hands back stays as it was; the page loses both
  // iframes.
  using family_infector::TVirutEntry;
  const auto goat = family_infector::VirutGoat(Goat("goat_x86.exe"));
  std::vector<uint8_t> infected, entryClean;
  ASSERT_TRUE(family_infector::InfectVirut(goat, &infected, {.Entry = TVirutEntry::EntryDecryptor}, &entryClean));
  const std::string page = "<html><body>\r\n<p>goat</p>\r\n</body></html>\r\n";
  Run->ExpectOutcomes({{"Program Files/Goat/virut.exe", TOutcome::Goat, goat},
                       {"Program Files/Goat/call.exe", TOutcome::Goat, goat},
                       {"Program Files/Goat/jump.exe", TOutcome::Goat, goat},
                       {"Program Files/Goat/pushret.exe", TOutcome::Goat, goat},
                       {"Program Files/Goat/entry.exe", TOutcome::Goat, entryClean},
                       {"Inetpub/wwwroot/index.html", TOutcome::Goat, std::vector<uint8_t>(page.begin(), page.end())}});
  Run->ExpectSoftwareHiveUntouched();
}

// The program repaired without its decryptor's last jump still runs, where
// Wine can run the 32-bit goat here at all.
TEST_F(FamilyBoot, VirutRepairedProgramStillRunsUnderWine) {
  Build("zqvirut");
  ASSERT_FALSE(Run->Run().TimedOut);
  const auto run = family_runner::RunUnderWine(Run->HostPath("Program Files/Goat/entry.exe"), 32, PURGIX_WINE_PREFIX);
  if (!run.Ran) GTEST_SKIP() << run.Reason;
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_NE(run.Output.find("goat ok 499500"), std::string::npos) << run.Output;
}

}  // namespace
