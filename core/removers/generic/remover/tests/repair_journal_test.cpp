// Journals of interrupted repairs, settled before anything is scanned: for
// each state a journal and its file can be in, the file is put back,
// finished, or (when it is no longer what the journal's own writes can
// leave) left alone and reported; a damaged journal is kept and never acted
// on, a run that heals nothing only says what is pending, and a journal a
// live run holds is left to it. The journals are written here by a writer
// of the format of our own (repair_journal.h), into the program's state
// folder; on Windows (under Wine) the same rows run with the system's file
// identities and the state folder's access list.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/state_folder.h"
#include "remover/boot/status_line.h"
#include "remover/framework/remover.h"
#include "remover/repair/repair_journal.h"
#include "runtime/file.h"
#include "runtime/sha256.h"
#include "support/file_bytes.h"
#include "support/temp_drive.h"

namespace repair_journal_test {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;

void Put32(TBytes& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void Put64(TBytes& v, uint64_t x) {
  for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void PutText(TBytes& v, const std::u16string& t) {
  Put32(v, static_cast<uint32_t>(t.size()));
  for (char16_t c : t) {
    v.push_back(static_cast<uint8_t>(c));
    v.push_back(static_cast<uint8_t>(c >> 8));
  }
}
void PutHash(TBytes& v, const TBytes& bytes) {
  const TSha256Digest d = Sha256Of(bytes.data(), bytes.size());
  v.insert(v.end(), d.begin(), d.end());
}

// The identity the system gives the file or folder at an NT path.
TFileIdentity IdentityOf(const std::u16string& ntPath, bool folder) {
  UNICODE_STRING name{static_cast<USHORT>(ntPath.size() * 2), static_cast<USHORT>(ntPath.size() * 2),
                      const_cast<char16_t*>(ntPath.data())};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  TFileIdentity id;
  if (NT_SUCCESS(NtCreateFile(&h, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &oa, &io, nullptr, 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                              FILE_SYNCHRONOUS_IO_NONALERT | (folder ? FILE_DIRECTORY_FILE : 0), nullptr, 0))) {
    EXPECT_EQ(QueryFileIdentity(h, &id), STATUS_SUCCESS);
    NtClose(h);
  } else {
    ADD_FAILURE() << "cannot open the file to name its identity";
  }
  return id;
}
void PutIdentity(TBytes& v, const TFileIdentity& id) {
  Put64(v, id.Volume);
  v.insert(v.end(), id.File.begin(), id.File.end());
}

// FILETIME of a Unix time in seconds.
int64_t Filetime(int64_t unixSeconds) { return (unixSeconds + 11644473600LL) * 10000000LL; }

// What a journal written now adds: the file's identity proof and the host
// folder of its drive (flag 1); and the drive's identity as recorded.
struct TExtra {
  bool Proof = false;
  FILE_IDENTITY_PROOF_INFORMATION Identity{};
  std::u16string DriveFolder;
  std::u16string RootIdentityOf = u"\\??\\C:\\";  // the folder whose identity the drive had
};

// What the system proves of the file at an NT path beyond its number.
FILE_IDENTITY_PROOF_INFORMATION ProofOf(const std::u16string& ntPath) {
  UNICODE_STRING name{static_cast<USHORT>(ntPath.size() * 2), static_cast<USHORT>(ntPath.size() * 2),
                      const_cast<char16_t*>(ntPath.data())};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  FILE_IDENTITY_PROOF_INFORMATION proof{};
  if (NT_SUCCESS(NtCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &oa, &io, nullptr, 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                              FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0))) {
    if (!NT_SUCCESS(NtQueryInformationFile(h, &io, &proof, sizeof proof, FileIdentityProofInformation)))
      proof = FILE_IDENTITY_PROOF_INFORMATION{};
    NtClose(h);
  }
  return proof;
}

// The journal a write-back of `original` -> `repaired` makes for C:\<rel>
// (backslashes), with one range for each run of differing bytes; the
// companions as judged now.
TBytes BuildJournal(const std::u16string& rel, const TBytes& original, const TBytes& repaired,
                    const std::vector<std::pair<std::u16string, TBytes>>& companions, const TExtra& extra = {}) {
  TBytes v = {'P', 'G', 'X', 'J', 'R', 'N', 'L', '2'};
  Put32(v, 0);
  Put32(v, extra.Proof ? 1 : 0);
  PutText(v, u"\\??\\C:\\");
  PutIdentity(v, IdentityOf(extra.RootIdentityOf, true));
  PutText(v, rel);
  PutText(v, u"C:\\" + rel);
  PutIdentity(v, IdentityOf(u"\\??\\C:\\" + rel, false));
  Put64(v, original.size());
  PutHash(v, original);
  Put64(v, repaired.size());
  PutHash(v, repaired);
  for (int t = 0; t < 4; ++t) Put64(v, static_cast<uint64_t>(Filetime(1000000000)));
  Put32(v, 0x20);  // archive
  PutText(v, u"Win32/Test");
  std::vector<std::pair<size_t, size_t>> ranges;
  for (size_t i = 0; i < repaired.size(); ++i) {
    if (i < original.size() && original[i] == repaired[i]) continue;
    if (!ranges.empty() && ranges.back().first + ranges.back().second == i) {
      ++ranges.back().second;
    } else {
      ranges.push_back({i, 1});
    }
  }
  Put32(v, static_cast<uint32_t>(ranges.size()));
  for (const auto& [at, n] : ranges) {
    Put64(v, at);
    Put64(v, n);
  }
  Put32(v, static_cast<uint32_t>(companions.size()));
  for (const auto& [path, bytes] : companions) {
    PutText(v, u"C:\\" + path);
    PutIdentity(v, IdentityOf(u"\\??\\C:\\" + path, false));
    Put64(v, bytes.size());
    PutHash(v, bytes);
  }
  if (extra.Proof) {
    Put32(v, extra.Identity.Known);
    Put64(v, static_cast<uint64_t>(extra.Identity.BirthTime));
    Put64(v, extra.Identity.Generation);
    Put64(v, extra.Identity.FileSystem);
    PutText(v, extra.DriveFolder);
  }
  const uint32_t header = static_cast<uint32_t>(v.size());
  for (int i = 0; i < 4; ++i) v[8 + i] = static_cast<uint8_t>(header >> (8 * i));
  v.insert(v.end(), original.begin(), original.end());
  for (const auto& [at, n] : ranges)
    v.insert(v.end(), repaired.begin() + static_cast<std::ptrdiff_t>(at),
             repaired.begin() + static_cast<std::ptrdiff_t>(at + n));
  PutHash(v, v);
  return v;
}

class RepairJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::u16string folder;
    std::string problem;
    ASSERT_EQ(PlatformStateFolder(&folder, &problem), STATUS_SUCCESS) << problem;
    StateNt = folder;
  }
  void Put(const std::string& rel, const TBytes& bytes) const {
    fs::create_directories(fs::path(drive / rel).parent_path());
    ASSERT_TRUE(WriteFileBytes(drive / rel, bytes));
  }
  TBytes Get(const std::string& rel) const {
    return fs::exists(drive / rel) ? ReadFileBytes(drive / rel) : TBytes{};
  }
  // Writes a journal into the state folder under `name`.
  void PutJournal(const std::u16string& name, const TBytes& bytes) const {
    TykBasFile file;
    ASSERT_EQ(file.Open((StateNt + name).c_str(), TYK_CREATE_ALWAYS, TYK_ACCESS_READ_WRITE, 0, 0), 0);
    uint32_t put = 0;
    ASSERT_EQ(file.WriteAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()), &put, nullptr), 0);
    file.Close();
  }
  bool JournalThere(const std::u16string& name) const {
    TykBasFile file;
    return file.Open((StateNt + name).c_str(), TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_ALL, 0) == 0;
  }
  void RemoveJournal(const std::u16string& name) const {
    TykBasFile file;
    if (file.Open((StateNt + name).c_str(), TYK_OPEN_EXISTING, TYK_ACCESS_DELETE, TYK_SHARE_ALL,
                  TYK_OPTION_DELETE_ON_CLOSE) == 0)
      file.Close();
  }
  // Settles what the state folder holds, as a run does before it scans
  // (journals other users' runs left on this host are theirs, not the
  // test's).
  void Settle(bool noHeal) {
    std::vector<TJournalLine> lines;
    SettleJournals(noHeal, &lines);
    Lines.clear();
    for (const TJournalLine& l : lines)
      if (l.Text.rfind(u"A repair journal of another user's run", 0) != 0) Lines.push_back(l);
  }
  bool Said(const std::u16string& text, int32_t status) const {
    for (const TJournalLine& l : Lines)
      if (l.Text == text && l.Status == status) return true;
    return false;
  }

  TTempFolder drive;
  TDriveMapGuard map{{{'C', drive.Path()}}};
  std::u16string StateNt;
  std::vector<TJournalLine> Lines;
};

// A file of 5000 bytes (made of `step`), what a repair makes of it (cut to
// 3000, bytes 100-399 changed), and the file part way through the
// write-back (half the range written, not yet cut).
struct TRepairBytes {
  TBytes Original, Repaired, Torn;
};
TRepairBytes RepairBytes(unsigned step) {
  TRepairBytes b;
  b.Original.resize(5000);
  for (size_t i = 0; i < b.Original.size(); ++i) b.Original[i] = static_cast<uint8_t>(i * step + 1);
  b.Repaired.assign(b.Original.begin(), b.Original.begin() + 3000);
  for (size_t i = 100; i < 400; ++i) b.Repaired[i] ^= 0x5A;
  b.Torn = b.Original;
  for (size_t i = 100; i < 250; ++i) b.Torn[i] = b.Repaired[i];
  return b;
}

TEST_F(RepairJournal, EachStateIsPutBackFinishedOrLeft) {
  const auto [original, repaired, torn] = RepairBytes(13);
  // And part way through a roll-back (cut, then half put back).
  TBytes tornBack(original.begin(), original.begin() + 4000);
  for (size_t i = 200; i < 400; ++i) tornBack[i] = repaired[i];
  TBytes newer = repaired;
  newer[2000] ^= 1;
  const TBytes companion(700, 0x33);
  enum class TNow { Torn, TornBack, Repaired, Original, Newer, Replaced, Link, Gone };
  const std::u16string undone = u"Interrupted repair undone: C:\\Apps\\a.bin";
  const std::u16string finished = u"Interrupted repair finished: C:\\Apps\\a.bin";
  const std::u16string left = u"Interrupted repair left as it is, the file changed since: C:\\Apps\\a.bin";
  struct TCase {
    const char* Name;
    const char16_t* Extension;
    TNow Now;
    TBytes After;  // empty: as before the run
    bool CompanionGone;
    std::u16string Line;
    int32_t Status;
  } const cases[] = {
      {"armed, torn", u".pgxj", TNow::Torn, original, false, undone, FS_CANT_CLEAN},
      {"armed, torn by a roll-back", u".pgxj", TNow::TornBack, original, false, undone, FS_CANT_CLEAN},
      {"armed, repaired", u".pgxj", TNow::Repaired, original, false, undone, FS_CANT_CLEAN},
      {"armed, the original", u".pgxj", TNow::Original, original, false, undone, FS_CANT_CLEAN},
      {"armed, changed since", u".pgxj", TNow::Newer, {}, false, left, FS_FAILED},
      {"armed, another file at the name", u".pgxj", TNow::Replaced, {}, false, left, FS_FAILED},
      {"armed, gone", u".pgxj", TNow::Gone, {}, false, left, FS_FAILED},
#ifndef _WIN32
      {"armed, a link at the name", u".pgxj", TNow::Link, {}, false, left, FS_FAILED},
#endif
      {"committed, repaired", u".pgxc", TNow::Repaired, repaired, true, finished, FS_CLEANED},
      {"committed, torn", u".pgxc", TNow::Torn, repaired, true, finished, FS_CLEANED},
      {"committed, the original put back by someone", u".pgxc", TNow::Original, {}, false, left, FS_FAILED},
      {"committed, changed since", u".pgxc", TNow::Newer, {}, false, left, FS_FAILED},
      {"never armed", u".pgxt", TNow::Torn, {}, false, u"Interrupted repair, file not changed: C:\\Apps\\a.bin",
       FS_CANT_CLEAN},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(drive / "Apps");
    Put("Apps/a.bin", torn);
    Put("Apps/a .bin", companion);
    const TBytes journal = BuildJournal(u"Apps\\a.bin", original, repaired, {{u"Apps\\a .bin", companion}});
    TBytes before = torn;
    switch (c.Now) {
      case TNow::Torn: break;
      case TNow::TornBack: before = tornBack; break;
      case TNow::Repaired: before = repaired; break;
      case TNow::Original: before = original; break;
      case TNow::Newer: before = newer; break;
      case TNow::Replaced:
        // The same bytes in another file (the old one kept, so that its
        // number is not handed to the new one).
        fs::rename(drive / "Apps/a.bin", drive / "Apps/old.bin");
        break;
      case TNow::Link:
        // A link to another file with the torn bytes: neither is touched.
        Put("Apps/other.bin", torn);
        fs::remove(drive / "Apps/a.bin");
        fs::create_symlink("other.bin", drive / "Apps/a.bin");
        break;
      case TNow::Gone: fs::remove(drive / "Apps/a.bin"); break;
    }
    if (c.Now != TNow::Gone && c.Now != TNow::Link) Put("Apps/a.bin", before);
    const std::u16string name = std::u16string(u"pgx0000000000000001") + c.Extension;
    PutJournal(name, journal);
    Settle(false);
    if (c.Now == TNow::Gone) {
      EXPECT_FALSE(fs::exists(drive / "Apps/a.bin"));
    } else if (c.Now == TNow::Link) {
      EXPECT_TRUE(fs::is_symlink(drive / "Apps/a.bin"));
      EXPECT_EQ(Get("Apps/other.bin"), torn);
    } else {
      EXPECT_EQ(Get("Apps/a.bin"), c.After.empty() ? before : c.After);
    }
    EXPECT_EQ(fs::exists(drive / "Apps/a .bin"), !c.CompanionGone);
    EXPECT_FALSE(JournalThere(name));
    EXPECT_TRUE(Said(c.Line, c.Status));
    // A file put back infected (or never touched) is one the run must
    // count as not cleaned, whether or not its targets reach it.
    for (const TJournalLine& l : Lines) EXPECT_EQ(l.LeftInfected, l.Status == FS_CANT_CLEAN);
    if (c.After == original || c.After == repaired) {
      // Its times as found, from the journal.
      const auto written = fs::last_write_time(drive / "Apps/a.bin");
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::file_clock::to_sys(written).time_since_epoch());
      EXPECT_EQ(seconds.count(), 1000000000);
    }
    RemoveJournal(name);
  }
}

// A journal that does not hold together is kept and never acted on; a run
// that heals nothing says which repairs are pending and changes nothing; a
// journal a live run holds is left to it without a word.
TEST_F(RepairJournal, DamagedPendingAndLiveJournalsChangeNothing) {
  const TBytes original(5000, 0x41);
  const TBytes repaired(3000, 0x42);
  TBytes torn = original;
  for (size_t i = 0; i < 1000; ++i) torn[i] = 0x42;
  enum class TKind { Flipped, Cut, Grown, LyingSize, NoHeal, Live };
  struct TCase {
    const char* Name;
    TKind Kind;
    std::u16string Line;  // its beginning; empty: no line at all
    int32_t Status;
  } const cases[] = {
      {"a bit flipped", TKind::Flipped, u"Damaged repair journal kept: ", FS_FAILED},
      {"cut short", TKind::Cut, u"Damaged repair journal kept: ", FS_FAILED},
      {"bytes added", TKind::Grown, u"Damaged repair journal kept: ", FS_FAILED},
      {"claiming more original bytes than it holds", TKind::LyingSize, u"Damaged repair journal kept: ", FS_FAILED},
      {"a run that heals nothing", TKind::NoHeal,
       u"C:\\Apps\\a.bin (repair pending: run without -noheal)", FS_FAILED},
      {"held by a live run", TKind::Live, u"", FS_OK},
  };
  const std::u16string name = u"pgx0000000000000002.pgxj";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Put("Apps/a.bin", torn);
    TBytes journal = BuildJournal(u"Apps\\a.bin", original, repaired, {});
    if (c.Kind == TKind::Flipped) journal[journal.size() / 2] ^= 1;
    if (c.Kind == TKind::Cut) journal.resize(journal.size() - 10);
    if (c.Kind == TKind::Grown) journal.push_back(0);
    if (c.Kind == TKind::LyingSize) {
      // The original's size made 20 GiB, the hash made to match: magic and
      // two sizes; the root "\??\C:\" (7 units) and its identity;
      // "Apps\a.bin" (10) and "C:\Apps\a.bin" (13); the file's identity.
      journal.resize(journal.size() - 32);
      const size_t at = 16 + (4 + 2 * 7) + 24 + (4 + 2 * 10) + (4 + 2 * 13) + 24;
      for (int i = 0; i < 8; ++i) journal[at + i] = static_cast<uint8_t>((20ull << 30) >> (8 * i));
      PutHash(journal, journal);
    }
    PutJournal(name, journal);
    TykBasFile live;
    if (c.Kind == TKind::Live) {
      ASSERT_EQ(live.Open((StateNt + name).c_str(), TYK_OPEN_EXISTING, TYK_ACCESS_READ_WRITE, 0, 0), 0);
    }
    Settle(c.Kind == TKind::NoHeal);
    live.Close();
    EXPECT_EQ(Get("Apps/a.bin"), torn) << "nothing written";
    EXPECT_TRUE(JournalThere(name));
    if (c.Line.empty()) {
      EXPECT_TRUE(Lines.empty()) << "a live run's journal was reported";
    } else {
      bool said = false;
      for (const TJournalLine& l : Lines) {
        if (l.Text.rfind(c.Line, 0) != 0 || l.Status != c.Status) continue;
        said = true;
        // The boot screen's line keeps the file's name and the note, also
        // under a long path.
        if (c.Kind == TKind::NoHeal) {
          const std::u16string deep =
              u"C:\\Program Files\\A Vendor of Tools\\Its Product\\bin\\setup-helper-64.exe" + l.Text.substr(13);
          EXPECT_NE(BuildStatusLine(deep, u"Failed", true, true).find(u"\\setup-helper-64.exe (repair pending: run without -noheal) Failed"),
                    std::u16string::npos);
        }
      }
      EXPECT_TRUE(said);
    }
    RemoveJournal(name);
  }
}

// The write-back itself, for content shorter, as long and longer than the
// file: the bytes land, the file keeps its times, and the journal goes.
TEST_F(RepairJournal, AWriteBackLeavesNoJournal) {
  const TBytes original(70000, 0x41);
  for (size_t size : {size_t{100}, size_t{70000}, size_t{200000}}) {
    SCOPED_TRACE(size);
    Put("Apps/a.bin", original);
    TBytes next(size);
    for (size_t i = 0; i < size; ++i) next[i] = static_cast<uint8_t>(i * 7);
    Put("Apps/next.bin", next);
    TykBasFile target, content;
    ASSERT_EQ(target.Open(u"C:\\Apps\\a.bin", TYK_OPEN_EXISTING, TYK_ACCESS_READ_WRITE, TYK_SHARE_READ, 0), 0);
    ASSERT_EQ(content.Open(u"C:\\Apps\\next.bin", TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_READ, 0), 0);
    TWriteBackRequest request;
    request.Path = u"C:\\Apps\\a.bin";
    request.Target = &target;
    request.Content = &content;
    std::vector<TJournalLine> lines;
    EXPECT_EQ(JournaledWriteBack(request, &lines), 0);
    target.Close();
    content.Close();
    EXPECT_EQ(Get("Apps/a.bin"), next);
    EXPECT_TRUE(lines.empty());
    Settle(false);
    EXPECT_TRUE(Lines.empty()) << "a journal was left";
  }
}


// A journal acts on its own file only: one deleted and made again (whatever
// number the file system hands the new one), or one that differs from the
// journal's record in its birth time, its generation or its file system
// (the same device and inode numbers on another disk), is left as it is,
// bytes, mode and times, and reported. Rows whose proof this host's file
// system does not keep are skipped.
TEST_F(RepairJournal, AJournalActsOnlyOnTheFileItWasMadeFor) {
  const auto [original, repaired, torn] = RepairBytes(7);
  enum class TWay { AsRecorded, MadeAgain, OtherBirth, OtherGeneration, OtherFileSystem };
  struct TCase {
    const char* Name;
    TWay Way;
    ULONG Needs;  // what the host must prove for the row to mean anything
    bool Acts;
  } const cases[] = {
      {"its own file, proven", TWay::AsRecorded, 0, true},
#ifndef _WIN32
      {"deleted and made again", TWay::MadeAgain, 0, false},
#endif
      {"another birth time at the same number", TWay::OtherBirth, FILE_PROOF_BIRTH_TIME, false},
      {"another generation at the same number", TWay::OtherGeneration, FILE_PROOF_GENERATION, false},
      {"another file system at the same numbers", TWay::OtherFileSystem, FILE_PROOF_FILE_SYSTEM, false},
  };
  const std::u16string name = u"pgx0000000000000003.pgxj";
  const auto written = [&] { return fs::last_write_time(drive / "Apps/a.bin"); };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(drive / "Apps");
    Put("Apps/a.bin", torn);
    TExtra extra;
    extra.Proof = true;
    extra.Identity = ProofOf(u"\\??\\C:\\Apps\\a.bin");
    extra.DriveFolder = u"/srv/tree";
    if ((extra.Identity.Known & c.Needs) != c.Needs) {
      std::printf("[ SKIPPED  ] %s: this file system does not keep it\n", c.Name);
      continue;
    }
    if (c.Way == TWay::OtherBirth) extra.Identity.BirthTime += 10000000;
    if (c.Way == TWay::OtherGeneration) extra.Identity.Generation ^= 1;
    if (c.Way == TWay::OtherFileSystem) extra.Identity.FileSystem ^= 0x10000;
    PutJournal(name, BuildJournal(u"Apps\\a.bin", original, repaired, {}, extra));
    if (c.Way == TWay::MadeAgain) {
      // The same bytes in a new file at the name: many file systems hand
      // the freed number straight to it.
      fs::remove(drive / "Apps/a.bin");
      Put("Apps/a.bin", torn);
    }
    fs::last_write_time(drive / "Apps/a.bin", written() - std::chrono::hours(24 * 400));
    const auto before = written();
    Settle(false);
    if (c.Acts) {
      EXPECT_EQ(Get("Apps/a.bin"), original);
      EXPECT_TRUE(Said(u"Interrupted repair undone: C:\\Apps\\a.bin", FS_CANT_CLEAN));
    } else {
      EXPECT_EQ(Get("Apps/a.bin"), torn);
      EXPECT_EQ(written(), before) << "the times of a stranger's file were changed";
      EXPECT_TRUE(Said(u"Interrupted repair left as it is, the file changed since: C:\\Apps\\a.bin", FS_FAILED));
    }
    EXPECT_FALSE(JournalThere(name));
    RemoveJournal(name);
  }
}

#ifndef _WIN32
// After a kill, the journal's folder swapped for a link to a folder of
// read-only files of the system, or its file replaced by a read-only one:
// the settle step proves the file before it changes anything, so the file
// the name leads to now keeps its bytes, mode and times, and not even its
// change time moves (a change put back would move it).
TEST_F(RepairJournal, TheSettleStepChangesNothingOfAFileItHasNotProven) {
  const TBytes original(6000, 0x41);
  TBytes repaired = original;
  for (size_t i = 0; i < 500; ++i) repaired[i] = 0x42;
  const TBytes system(6000, 0x53);
  for (const bool folderSwapped : {true, false}) {
    SCOPED_TRACE(folderSwapped ? "the folder swapped for a link" : "the file replaced by a read-only one");
    for (const char* folder : {"Apps", "Apps.old", "Sys"}) fs::remove_all(drive / folder);
    Put("Apps/a.bin", repaired);
    TExtra extra;
    extra.Proof = true;
    extra.Identity = ProofOf(u"\\??\\C:\\Apps\\a.bin");
    const std::u16string name = u"pgx0000000000000005.pgxj";
    PutJournal(name, BuildJournal(u"Apps\\a.bin", original, repaired, {}, extra));
    Put("Sys/a.bin", system);
    fs::permissions(drive / "Sys/a.bin", fs::perms::owner_read | fs::perms::group_read, fs::perm_options::replace);
    fs::last_write_time(drive / "Sys/a.bin", fs::last_write_time(drive / "Sys/a.bin") - std::chrono::hours(9999));
    fs::rename(drive / "Apps", drive / "Apps.old");
    if (folderSwapped) {
      fs::create_directory_symlink("Sys", drive / "Apps");
    } else {
      fs::create_directories(drive / "Apps");
      fs::rename(drive / "Sys/a.bin", drive / "Apps/a.bin");
      fs::remove_all(drive / "Sys");
      fs::create_directory_symlink("Apps", drive / "Sys");
    }
    struct stat before {};
    ASSERT_EQ(stat((drive / "Sys/a.bin").c_str(), &before), 0);
    Settle(false);
    struct stat after {};
    ASSERT_EQ(stat((drive / "Sys/a.bin").c_str(), &after), 0);
    EXPECT_EQ(Get("Sys/a.bin"), system);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec) << "the system's file was changed and put back";
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "the system's file was changed and put back";
    EXPECT_EQ(Get("Apps.old/a.bin"), repaired);
    EXPECT_TRUE(Said(u"Interrupted repair left as it is, the file changed since: C:\\Apps\\a.bin", FS_FAILED));
    RemoveJournal(name);
    fs::remove_all(drive / "Apps");
    fs::remove_all(drive / "Sys");
  }
}
#endif

// A journal of a drive this run does not have (its folder gone, or not
// mapped this time) is said once, apart from the run's lines and counting
// for nothing in its outcome: the file it was made for, the journal's own
// host file and the folder its drive was, and how to let it go. It is kept,
// and its file (here at the same name on the drive this run has) is left
// alone, with -noheal or without.
TEST_F(RepairJournal, AJournalOfADriveThisRunHasNotIsSaidApart) {
  const TBytes original(4000, 0x61);
  const TBytes repaired(3000, 0x62);
  Put("Apps/a.bin", repaired);
  fs::create_directories(drive / "Elsewhere");
  TExtra extra;
  extra.Proof = true;
  extra.Identity = ProofOf(u"\\??\\C:\\Apps\\a.bin");
  extra.DriveFolder = u"/srv/removed tree";
  extra.RootIdentityOf = u"\\??\\C:\\Elsewhere\\";
  const std::u16string name = u"pgx0000000000000004.pgxc";
  PutJournal(name, BuildJournal(u"Apps\\a.bin", original, repaired, {}, extra));
  for (const bool noHeal : {false, true}) {
    SCOPED_TRACE(noHeal ? "-noheal" : "healing");
    Settle(noHeal);
    ASSERT_EQ(Lines.size(), 1u);
    const TJournalLine& line = Lines.front();
    EXPECT_TRUE(line.Aside);
    for (const std::u16string& part : {std::u16string(u"C:\\Apps\\a.bin"), PlatformStateFileHostName(name),
                                       std::u16string(u"/srv/removed tree"), std::u16string(u"delete that file")})
      EXPECT_NE(line.Text.find(part), std::u16string::npos) << "not named: " << std::string(part.begin(), part.end());
    EXPECT_EQ(Get("Apps/a.bin"), repaired);
    EXPECT_TRUE(JournalThere(name));
  }
  RemoveJournal(name);
}

}  // namespace repair_journal_test
