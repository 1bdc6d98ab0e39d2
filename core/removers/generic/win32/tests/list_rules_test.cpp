// The result list's commands without a window: the names copy and rename
// give, the rows they act on, and the saved log's bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remover/framework/descriptor.h"
#include "win32/list_rules.h"

namespace {

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

TEST(ListCommandNames, CopyTargets) {
  struct {
    const char16_t* Folder;
    const char16_t* Path;
    bool ChangeExtension;
    const char16_t* Want;  // null: refused
  } const cases[] = {
      {u"D:\\Saved", u"C:\\Windows\\notepad.exe", true, u"D:\\Saved\\notepad.virus.ex"},
      {u"D:\\Saved\\", u"C:\\web\\setup.html", true, u"D:\\Saved\\setup.virus.html"},
      {u"D:\\Saved/", u"C:\\docs\\readme", true, u"D:\\Saved/readme.virus"},
      // A dot in a folder is not the name's extension.
      {u"D:\\Saved", u"C:\\a.b\\readme", true, u"D:\\Saved\\readme.virus"},
      {u"D:\\Saved", u"C:\\a.b\\readme", false, u"D:\\Saved\\readme"},
      {u"D:\\Saved", u"C:\\Windows\\notepad.exe", false, u"D:\\Saved\\notepad.exe"},
      {u"D:\\Saved", u"C:\\x\\a.b.exe", true, u"D:\\Saved\\a.b.virus.ex"},
      {u"D:\\Saved", u"C:\\x\\.ab", true, u"D:\\Saved\\.virus.ab"},
      {u"D:\\Saved", u"C:\\x\\tail.", true, u"D:\\Saved\\tail.virus."},
      {u"D:\\Saved", u"notes.txt", false, u"D:\\Saved\\notes.txt"},
      {u"", u"C:\\x\\a.exe", false, nullptr},    // no folder
      {u"D:\\Saved", u"C:\\x\\", false, nullptr},  // no file name
      {u"D:\\Saved", u"", false, nullptr},
  };
  for (const auto& c : cases) {
    std::u16string target = u"stale";
    const bool ok = CopyTargetPath(c.Folder, c.Path, c.ChangeExtension, &target);
    SCOPED_TRACE(Utf8(c.Path));
    EXPECT_EQ(ok, c.Want != nullptr);
    EXPECT_EQ(target, c.Want ? c.Want : u"");
  }
}

TEST(ListCommandNames, FreeNamesOfLaterCopies) {
  const std::u16string longFolder = u"D:\\" + std::u16string(246, u'f');
  struct {
    std::u16string Target;
    unsigned N;
    std::u16string Want;  // empty: refused
  } const cases[] = {
      {u"D:\\Saved\\never.virus.ex", 2, u"D:\\Saved\\never (2).virus.ex"},
      {u"D:\\Saved\\never.exe", 21, u"D:\\Saved\\never (21).exe"},
      {u"D:\\Saved\\readme", 2, u"D:\\Saved\\readme (2)"},
      // A dot in a folder is not the name's.
      {u"D:\\a.b\\readme", 3, u"D:\\a.b\\readme (3)"},
      {u"D:\\a.b/readme.txt", 3, u"D:\\a.b/readme (3).txt"},
      {longFolder + u"\\ab.exe", 2, u""},  // 260 characters
      {longFolder + u"\\a.ex", 9, longFolder + u"\\a (9).ex"},
  };
  for (const auto& c : cases) {
    std::u16string out = u"stale";
    SCOPED_TRACE(Utf8(c.Target));
    EXPECT_EQ(NumberedCopyTarget(c.Target, c.N, &out), !c.Want.empty());
    EXPECT_EQ(out, c.Want);
  }
}

TEST(ListCommandNames, RenameTargets) {
  struct {
    const char16_t* Path;
    const char16_t* Want;
  } const cases[] = {
      {u"C:\\a\\x.exe", u"C:\\a\\x.vir"},
      {u"C:\\a\\x.tar.gz", u"C:\\a\\x.tar.vir"},
      // The extension-less file in a dotted folder stays in its folder.
      {u"C:\\a.b\\readme", u"C:\\a.b\\readme.vir"},
      {u"C:/a.b/readme", u"C:/a.b/readme.vir"},
      {u"C:\\a\\x.vir", u"C:\\a\\x.vir"},
      {u"C:\\a\\", nullptr},
      {u"", nullptr},
  };
  for (const auto& c : cases) {
    std::u16string target;
    SCOPED_TRACE(Utf8(c.Path));
    EXPECT_EQ(RenameTargetPath(c.Path, &target), c.Want != nullptr);
    EXPECT_EQ(target, c.Want ? c.Want : u"");
  }
}

// A row's path read at its full buffer may have been cut: no command acts
// on it, and no target may pass the longest path.
TEST(ListCommandNames, CutPathsAndLongTargetsAreRefused) {
  const std::u16string dir = u"C:\\" + std::u16string(240, u'd') + u"\\";
  for (size_t length : {kRowPathChars - 1, kRowPathChars, kRowPathChars + 40}) {
    const std::u16string path = dir + std::u16string(length - dir.size() - 4, u'n') + u".exe";
    ASSERT_EQ(path.size(), length);
    std::u16string target;
    const bool whole = length < kRowPathChars;
    EXPECT_EQ(RenameTargetPath(path, &target), whole) << length;
    EXPECT_EQ(CopyTargetPath(u"D:\\", path, false, &target), whole) << length;
  }
  // Folder, separator and "abcd.exe": 259 characters fit, 260 do not.
  std::u16string target;
  EXPECT_TRUE(CopyTargetPath(u"D:\\" + std::u16string(247, u'f'), u"C:\\x\\abcd.exe", false, &target));
  EXPECT_EQ(target.size(), kTargetPathChars);
  EXPECT_FALSE(CopyTargetPath(u"D:\\" + std::u16string(248, u'f'), u"C:\\x\\abcd.exe", false, &target));
  EXPECT_TRUE(target.empty());
}

TEST(ListCommandRows, OperationChecksAndSkippedRows) {
  struct {
    bool Worker;
    int FirstSelected, Count;
    TListOperationCheck Want;
  } const checks[] = {
      {true, 0, 5, TListOperationCheck::WorkerRunning},
      {true, -1, 5, TListOperationCheck::WorkerRunning},
      {false, -1, 5, TListOperationCheck::NothingSelected},
      {false, 4, 5, TListOperationCheck::NothingSelected},  // the final line only
      {false, 0, 1, TListOperationCheck::NothingSelected},
      {false, 3, 5, TListOperationCheck::Go},
      {false, 0, 5, TListOperationCheck::Go},
  };
  for (const auto& c : checks)
    EXPECT_EQ(CheckListOperation(c.Worker, c.FirstSelected, c.Count), c.Want) << c.FirstSelected << "/" << c.Count;

  struct {
    int Row;
    int32_t Status;
    bool Takes;
  } const rows[] = {
      {0, 4, true}, {1, 0, true}, {2, 13, true}, {3, 11, false}, {3, 12, false}, {4, 0, false}, {5, 4, false},
      {-1, 4, false},
      // Renamed or deleted by the list: its verdict stays, its path names no file.
      {0, 4 | kRowRenamed, false}, {1, 7 | kRowDeleted, false},
      // A line about the run (links not followed) before the final line.
      {3, FS_NONE, false},
  };
  for (const auto& r : rows) EXPECT_EQ(RowTakesFileCommand(r.Row, 5, r.Status), r.Takes) << r.Row << " " << r.Status;
}

TEST(ListCommandRows, SelectByStatusTakesExactStatus) {
  // OK, Infected, Infected (Can't clean), Can't clean, Cleaned, the final line.
  const std::vector<int32_t> statuses = {0, 4, 5, 6, 7, 4, 6, 0};
  EXPECT_EQ(RowsWithStatus(statuses, 4), (std::vector<int>{1, 5}));
  EXPECT_EQ(RowsWithStatus(statuses, 6), (std::vector<int>{3, 6}));
  EXPECT_EQ(RowsWithStatus(statuses, 0), (std::vector<int>{0, 7}));
  EXPECT_TRUE(RowsWithStatus(statuses, 1234).empty());
}

TEST(ListCommandRows, SelectByVerdictSkipsFilesNoLongerThere) {
  const std::vector<int32_t> data = {4, 4 | kRowRenamed, 4 | kRowDeleted, 7, 12, FS_NONE};
  EXPECT_EQ(RowsWithStatus(data, 4), (std::vector<int>{0}));
  EXPECT_EQ(RowsWithStatus(data, 7), (std::vector<int>{3}));
  EXPECT_TRUE(RowsWithStatus(data, 12).empty());
  EXPECT_EQ(RowVerdict(FS_NONE), FS_NONE);
  EXPECT_EQ(RowVerdict(6 | kRowDeleted), 6);
}

// What one command says on a row: its verdict first, then what was done.
TEST(ListCommandRows, ActsAreAddedToTheVerdict) {
  struct {
    int32_t Data;
    const char16_t* Word;
    TRowAct Act;
    const char16_t* Detail;
    const char* Want;
  } const cases[] = {
      {FS_INFECTED, u"Infected", TRowAct::Copied, u"", "Infected; copied"},
      {FS_INFECTED, u"Infected", TRowAct::Copied, u"never (2).virus.ex", "Infected; copied as never (2).virus.ex"},
      {FS_CLEANED, u"Cleaned", TRowAct::CopiedOver, u"", "Cleaned; copied over an existing file"},
      {FS_INFECTED, u"Infected; copied", TRowAct::NotCopied, u"", "Infected; copied; not copied"},
      {FS_INFECTED, u"Infected; not copied", TRowAct::NotCopied, u"", "Infected; not copied"},
      {FS_CANT_CLEAN, u"Can't clean", TRowAct::Renamed, u"x.vir", "Can't clean; renamed to x.vir"},
      {FS_OK, u"OK", TRowAct::NotRenamed, u"", "OK; not renamed"},
      {FS_INFECTED_CANT_CLEAN, u"Infected (Can't clean)", TRowAct::Deleted, u"", "Infected (Can't clean); deleted"},
      {FS_CLEANED, u"Cleaned; copied", TRowAct::NotDeleted, u"", "Cleaned; copied; not deleted"},
      // A word that is not this verdict's (an older program's "Copied")
      // starts again from the verdict.
      {FS_INFECTED, u"Copied", TRowAct::Deleted, u"", "Infected; deleted"},
      {FS_INFECTED, u"Infected (Can't clean)", TRowAct::Copied, u"", "Infected; copied"},
  };
  for (const auto& c : cases) {
    const TRowActResult r = ApplyRowAct(c.Data, c.Word, c.Act, c.Detail);
    EXPECT_EQ(Utf8(r.Word), c.Want) << Utf8(c.Word);
    EXPECT_EQ(RowVerdict(r.Data), RowVerdict(c.Data));
  }
}

// Copy, rename and delete, each succeeding or failing, in every order of
// three on rows of every verdict: each row keeps its verdict, its word and
// log line say the verdict first, and the counters stepped row by row equal
// the counters counted again from the rows, with cleaned + deleted + not
// cleaned the infected count.
TEST(ListCommandRows, CopyRenameDeleteInEveryOrderKeepVerdictsAndCounts) {
  const TRowAct acts[] = {TRowAct::Copied,   TRowAct::CopiedOver, TRowAct::NotCopied, TRowAct::Renamed,
                          TRowAct::NotRenamed, TRowAct::Deleted,  TRowAct::NotDeleted};
  const int32_t verdicts[] = {FS_INFECTED, FS_INFECTED_CANT_CLEAN, FS_CANT_CLEAN, FS_CLEANED,
                              FS_OK,       FS_CANT_OPEN,           FS_CORRUPT,    FS_DELETED};
  struct TRow {
    int32_t Data;
    std::u16string Word;
  };
  // The counters as the rows show them: a file the run or the list deleted
  // counts as deleted, another infected one as cleaned or not cleaned.
  auto recount = [](const std::vector<TRow>& rows) {
    std::vector<int> n(SUMMARY_COUNTERS, 0);
    for (const TRow& r : rows) {
      const int32_t v = RowVerdict(r.Data);
      const bool infected = v == FS_INFECTED || v == FS_INFECTED_CANT_CLEAN || v == FS_CANT_CLEAN ||
                            v == FS_CLEANED || v == FS_DELETED;
      if (v == FS_OK) ++n[COUNTER_CLEAN];
      if (!infected) continue;
      ++n[COUNTER_INFECTED];
      if (v == FS_DELETED || (r.Data & kRowDeleted)) {
        ++n[COUNTER_DELETED];
      } else if (v == FS_CLEANED) {
        ++n[COUNTER_CLEANED];
      } else {
        ++n[COUNTER_NOT_CLEANED];
      }
    }
    return n;
  };
  const size_t k = std::size(acts);
  for (size_t a = 0; a < k; ++a) {
    for (size_t b = 0; b < k; ++b) {
      for (size_t c = 0; c < k; ++c) {
        const TRowAct order[] = {acts[a], acts[b], acts[c]};
        std::vector<TRow> rows;
        for (int32_t v : verdicts) rows.push_back({v, FileStatusWord(v)});
        std::vector<int> counters = recount(rows);
        for (TRowAct act : order) {
          for (size_t i = 0; i < rows.size(); ++i) {
            TRow& row = rows[i];
            if (!RowTakesFileCommand(static_cast<int>(i), static_cast<int>(rows.size()) + 1, row.Data)) continue;
            const TRowActResult r = ApplyRowAct(row.Data, row.Word, act, act == TRowAct::Renamed ? u"x.vir" : u"");
            row = {r.Data, r.Word};
            for (int j = 0; j < SUMMARY_COUNTERS; ++j) counters[j] += r.Steps.Steps[j];
          }
        }
        SCOPED_TRACE(testing::Message() << "acts " << a << " " << b << " " << c);
        EXPECT_EQ(counters, recount(rows));
        EXPECT_EQ(counters[COUNTER_CLEANED] + counters[COUNTER_DELETED] + counters[COUNTER_NOT_CLEANED],
                  counters[COUNTER_INFECTED]);
        std::vector<TLogRow> log;
        for (size_t i = 0; i < rows.size(); ++i) {
          const std::u16string verdictWord = FileStatusWord(verdicts[i]);
          EXPECT_EQ(RowVerdict(rows[i].Data), verdicts[i]);
          EXPECT_EQ(rows[i].Word.substr(0, verdictWord.size()), verdictWord) << Utf8(rows[i].Word);
          log.push_back({u"C:\\f.exe", rows[i].Word});
        }
        const std::string text = LogText(u"Win32/Slugin", TLogDate{1, 1, 2026, 0, 0}, log);
        for (const TRow& r : rows) EXPECT_NE(text.find("C:\\f.exe; " + Utf8(r.Word) + "\r\n"), std::string::npos);
      }
    }
  }
}

TEST(SavedLog, BytesOfHeaderRowsAndFinalLine) {
  const std::u16string longPath = u"C:\\" + std::u16string(300, u'p');
  const std::u16string longStatus(300, u's');
  const std::vector<TLogRow> rows = {
      {u"C:\\Scan\\a.exe", u"Cleaned"},
      {u"C:\\Scan\\caf\u00e9\\b.dll", u"Infected (Can't clean)"},
      {longPath, u"OK"},
      {u"C:\\Scan\\c.exe", u"Copied as c (2).virus.ex"},
      {u"C:\\Scan\\d.exe", longStatus},
      // C1 controls in a name are written escaped (U+F000 plus the
      // character), never as a line end a reader could split on.
      {u"C:\\Scan\\x\u0085y\u009B.exe", u"Infected"},
      {u"Work complete", u""},
  };
  const std::string got = LogText(u"Win32/Slugin", TLogDate{5, 3, 2026, 9, 7}, rows);
  const std::string want = "============ Remover for Win32/Slugin ===============\r\n"
                           "Date: 05.03.2026 09:07\r\n"
                           "C:\\Scan\\a.exe; Cleaned\r\n"
                           "C:\\Scan\\caf\xc3\xa9\\b.dll; Infected (Can't clean)\r\n"
                           "C:\\" + std::string(255, 'p') + "; OK\r\n"
                           "C:\\Scan\\c.exe; Copied as c (2).virus.ex\r\n"
                           "C:\\Scan\\d.exe; " + std::string(258, 's') + "\r\n"
                           "C:\\Scan\\x\xef\x82\x85y\xef\x82\x9b.exe; Infected\r\n"
                           "Work complete; \r\n";
  EXPECT_EQ(got, want);
}

}  // namespace
