// The Win32 program's rules that need no window: task records and the
// summary counters, the file line, the row choice, the anchoring arithmetic
// and the message box layout.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "families/remover_rows.h"
#include "remover/framework/descriptor.h"
#include "remover/framework/remover.h"
#include "remover/framework/remover_table.h"
#include "remover/boot/work_routine.h"
#include "support/temp_drive.h"
#include "win32/anchors_layout.h"
#include "win32/gui_main.h"
#include "win32/gui_tasks.h"
#include "win32/message_box_layout.h"

namespace {

// The row choice reads the family removers' table, which the program puts
// in place at its start.
[[maybe_unused]] const TRemoverTables* const kTablesBeforeTheTests = SetRemoverTables(&FamilyRemoverTables);


// The dialog as the worker sees it: a list of rows (text, status word) and
// the six counters, changed by the same plan the dialog follows.
class TDialogModel : public TGuiFrontEnd {
 public:
  struct TRow {
    std::u16string Text;
    int32_t Status;
  };
  std::vector<TRow> Rows;
  uint32_t Counters[SUMMARY_COUNTERS] = {};
  std::u16string FolderLine, FileLine;
  // The two lines as each task's file line was shown, beside its text.
  std::vector<std::pair<std::u16string, std::u16string>> LinesShown;
  int FileEvents = 0, StatusEvents = 0;

  bool ShouldStop() override { return false; }
  void SetTitleV(const char16_t*, va_list) override {}
  bool AskYesNo(const char16_t*, const char16_t*, bool*) override { return false; }
  void ShowMessageV(const char16_t*, va_list) override {}

  std::string CounterText() const {
    std::string s;
    for (uint32_t c : Counters) s += std::to_string(c) + " ";
    return s;
  }

 protected:
  void ShowFolderLine(const std::u16string& text) override {
    FolderLine = text;
    FileLine.clear();
  }
  void ShowTaskFile(TTaskRecord* task) override {
    ++FileEvents;
    FileLine = FileLineText(task->Text);
    LinesShown.emplace_back(FolderLine + FileLine, task->Text);
    task->Row = -1;
  }
  void ShowTaskStatus(TTaskRecord* task) override {
    ++StatusEvents;
    const TStatusChange change = PlanStatusChange(task);
    if (!change.Show) return;
    if (change.AddRow) {
      task->Row = static_cast<int32_t>(Rows.size());
      Rows.push_back({task->Text, task->Status});
    } else {
      Rows[static_cast<size_t>(task->Row)].Status = task->Status;
    }
    for (int i = 0; i < SUMMARY_COUNTERS; ++i) {
      if (change.Counters & (1u << i)) ++Counters[i];
    }
  }
};

// Counters in the dialog's order: scanned, clean, infected, cleaned,
// deleted, not cleaned.
struct TStatusCase {
  const char* Name;
  std::vector<int32_t> Statuses;  // applied in turn to one task
  std::string Counters;
  bool Listed;
  int32_t LastShown;  // the row's status
};

TEST(GuiTaskCounters, EachSequenceOfStatusesCountsAsTheSummaryShowsIt) {
  const TStatusCase cases[] = {
      {"clean file", {FS_SCANNING, FS_OK}, "1 1 0 0 0 0 ", true, FS_OK},
      {"cleaned, then OK counts nothing more", {FS_SCANNING, FS_CLEANED, FS_OK}, "1 0 1 1 0 0 ", true, FS_OK},
      {"deleted", {FS_SCANNING, FS_DELETED}, "1 0 1 0 1 0 ", true, FS_DELETED},
      {"infected", {FS_SCANNING, FS_INFECTED}, "1 0 1 0 0 1 ", true, FS_INFECTED},
      {"infected, can't clean", {FS_SCANNING, FS_INFECTED_CANT_CLEAN}, "1 0 1 0 0 1 ", true,
       FS_INFECTED_CANT_CLEAN},
      {"can't clean", {FS_SCANNING, FS_CANT_CLEAN}, "1 0 1 0 0 1 ", true, FS_CANT_CLEAN},
      {"can't open counts nothing", {FS_CANT_OPEN}, "0 0 0 0 0 0 ", true, FS_CANT_OPEN},
      // A verdict given at once (a live check, a special repair) is a scan too.
      {"clean at once", {FS_OK}, "1 1 0 0 0 0 ", true, FS_OK},
      {"infected at once", {FS_INFECTED}, "1 0 1 0 0 1 ", true, FS_INFECTED},
      {"cleaned at once", {FS_CLEANED}, "1 0 1 1 0 0 ", true, FS_CLEANED},
      {"deleted at once", {FS_DELETED}, "1 0 1 0 1 0 ", true, FS_DELETED},
      {"scanned twice over counts once", {FS_OK, FS_SCANNING, FS_CLEANED}, "1 1 1 1 0 0 ", true, FS_CLEANED},
      {"corrupt, then OK", {FS_SCANNING, FS_CORRUPT, FS_OK}, "1 0 0 0 0 0 ", true, FS_OK},
      {"boot-script words count nothing", {FS_REPEATING, FS_SUCCEEDED, FS_FAILED, FS_RENAMED, FS_COPIED,
                                           FS_NOT_FOUND}, "0 0 0 0 0 0 ", true, FS_NOT_FOUND},
      {"statuses outside the list are never shown", {15, 1234, -2}, "0 0 0 0 0 0 ", false, 0},
      {"no status at all", {}, "0 0 0 0 0 0 ", false, 0},
  };
  for (const TStatusCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDialogModel dialog;
    SetFrontEnd(&dialog);
    TTaskRecord* task = BeginTask(u"%s", u"C:\\Data\\file.exe", FS_NONE, false);
    ASSERT_NE(task, nullptr);
    for (int32_t s : c.Statuses) task = UpdateTask(task, s, false);
    UpdateTask(task, task->Status, true);
    SetFrontEnd(nullptr);
    EXPECT_EQ(dialog.CounterText(), c.Counters);
    ASSERT_EQ(dialog.Rows.size(), c.Listed ? 1u : 0u);
    if (c.Listed) {
      EXPECT_EQ(dialog.Rows[0].Text, u"C:\\Data\\file.exe");
      EXPECT_EQ(dialog.Rows[0].Status, c.LastShown);
    }
    EXPECT_EQ(dialog.FileLine, u"file.exe");
  }
}

TEST(GuiTaskCounters, TaskFlowSendsOnlyChanges) {
  TDialogModel dialog;
  // A task begun final and finished at once: its file line and its row.
  EXPECT_EQ(dialog.BeginTask(u"%s", u"C:\\gone.txt", FS_CANT_OPEN, true), nullptr);
  EXPECT_EQ(dialog.FileEvents, 1);
  EXPECT_EQ(dialog.StatusEvents, 1);
  ASSERT_EQ(dialog.Rows.size(), 1u);
  EXPECT_EQ(dialog.Rows[0].Status, FS_CANT_OPEN);

  // Without a status: the file line only ("Scanning memory ...").
  EXPECT_EQ(dialog.BeginTask(u"Scanning memory ...", nullptr, FS_NONE, true), nullptr);
  EXPECT_EQ(dialog.FileLine, u"Scanning memory ...");
  EXPECT_EQ(dialog.StatusEvents, 1);
  EXPECT_EQ(dialog.Rows.size(), 1u);

  // The same status twice is shown once.
  TTaskRecord* task = dialog.BeginTask(u"%s", u"a", FS_SCANNING, false);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(dialog.UpdateTask(task, FS_SCANNING, false), task);
  EXPECT_EQ(dialog.StatusEvents, 2);
  // A record that is not one is handed back untouched.
  TTaskRecord stranger;
  stranger.Magic = 0;
  EXPECT_EQ(dialog.UpdateTask(&stranger, FS_OK, true), &stranger);
  EXPECT_EQ(dialog.UpdateTask(nullptr, FS_OK, true), nullptr);
  EXPECT_EQ(dialog.UpdateTask(task, FS_OK, true), nullptr);
  EXPECT_EQ(dialog.StatusEvents, 3);
}

TEST(GuiTaskCounters, NamesAreNeverReadAsFormats) {
  TDialogModel dialog;
  ReleaseTask(dialog.BeginTask(u"%s", u"C:\\100%s %n %x.txt", FS_NONE, false));
  EXPECT_EQ(dialog.FileLine, u"100%s %n %x.txt");
  ReleaseTask(dialog.BeginTask(u"50% done\\x", nullptr, FS_NONE, false));
  EXPECT_EQ(dialog.FileLine, u"x");
  EXPECT_EQ(FileLineText(u"no folder"), u"no folder");
  EXPECT_EQ(FileLineText(u"C:\\dir\\"), u"");
}

TEST(GuiTaskCounters, FinalLineSaysHowTheRunEnded) {
  const std::u16string notScanned = u"Not scanned: the virus is active in memory";
  EXPECT_EQ(FinalRunLine(false, false), u"Work complete");
  EXPECT_EQ(FinalRunLine(true, false), u"User stopped");
  EXPECT_EQ(FinalRunLine(true, true), u"User stopped");
  EXPECT_EQ(FinalRunLine(false, true), u"Work not complete");
  EXPECT_EQ(FinalRunLine(false, false, notScanned), notScanned);
  EXPECT_EQ(FinalRunLine(false, true, notScanned), notScanned);
  EXPECT_EQ(FinalRunLine(true, false, notScanned), u"User stopped");
}

// A line about a file (an interrupted repair settled, a file's other names)
// is listed with its status but counts nothing: the file counts where it is
// scanned, once.
TEST(GuiTaskCounters, NotesAboutAFileAreListedNotCounted) {
  TDialogModel dialog;
  SetFrontEnd(&dialog);
  ShowNote(u"Interrupted repair undone: C:\\Data\\a.exe", FS_CANT_CLEAN);
  ShowNote(u"C:\\Data\\a.exe (2 hard links: every name is changed)", FS_INFECTED);
  TTaskRecord* task = BeginTask(u"%s", u"C:\\Data\\a.exe", FS_NONE, false);
  task = UpdateTask(task, FS_SCANNING, false);
  UpdateTask(task, FS_CLEANED, true);
  SetFrontEnd(nullptr);
  ASSERT_EQ(dialog.Rows.size(), 3u);
  EXPECT_EQ(dialog.Rows[0].Status, FS_CANT_CLEAN);
  EXPECT_EQ(dialog.Rows[1].Status, FS_INFECTED);
  EXPECT_EQ(dialog.CounterText(), "1 0 1 1 0 0 ") << "scanned, infected and cleaned once: the file itself";
}

// An interrupted repair undone leaves its file infected again, perhaps
// outside every target: the file counts as not cleaned where it is said,
// and the run does not end "Work complete". A repair finished is said and
// counted where its file is scanned, as any note.
TEST(GuiTaskCounters, RepairUndoneCountsAsNotCleaned) {
  TDialogModel dialog;
  SetFrontEnd(&dialog);
  bool leftInfected = false;
  {
    TRemoverEx remover;
    remover.ReportJournalLines({{u"Interrupted repair finished: C:\\Data\\b.exe", FS_CLEANED},
                                {u"Interrupted repair undone: C:\\big\\big2.exe", FS_CANT_CLEAN, false, true}});
    leftInfected = remover.LeftInfected;
    EXPECT_FALSE(remover.RunFailed);
  }
  SetFrontEnd(nullptr);
  ASSERT_EQ(dialog.Rows.size(), 2u);
  EXPECT_EQ(dialog.Rows[1].Status, FS_CANT_CLEAN);
  EXPECT_EQ(dialog.CounterText(), "1 0 1 0 0 1 ") << "scanned, infected and not cleaned once: the file undone";
  EXPECT_TRUE(leftInfected);
  EXPECT_EQ(FinalRunLine(false, leftInfected), u"Work not complete");
}

// A Slugin run over the targets, through the dialog's front end.
void ScanThroughTheDialog(TDialogModel* dialog, std::initializer_list<const char16_t*> targets) {
  const TRemoverTableRow* row = FindRemoverByShortName(u"zqslugin");
  ASSERT_NE(row, nullptr);
  SetFrontEnd(dialog);
  {
    TRemoverEx remover;
    EXPECT_EQ(row->Install(&remover), 0u);
    for (const char16_t* target : targets) remover.ScanTarget(target);
  }
  SetFrontEnd(nullptr);
}

// The folder line is always the folder of the file shown: after a walk
// comes back from a sub-folder, for a file named as a target, and for a
// line that names no folder (the folder line is then empty).
TEST(GuiTaskCounters, FolderLineIsTheShownFilesFolder) {
  TTempFolder drive;
  for (const char* name : {"Data/a.txt", "Data/Sub/b.txt", "Data/Sub/Deep/c.txt", "Data/m.txt", "Data/Two/d.txt",
                           "Data/z.txt", "Other/e.txt"})
    drive.WriteFile(name, "plain text\r\n");
  TDriveMapGuard map({{'C', drive.Path()}});
  TDialogModel dialog;
  ScanThroughTheDialog(&dialog, {u"C:\\Data", u"C:\\Other\\e.txt"});
  SetFrontEnd(&dialog);
  ReleaseTask(BeginTask(u"Saving backup of the registry key", nullptr, FS_NONE, false));
  SetFrontEnd(nullptr);
  ASSERT_GE(dialog.LinesShown.size(), 8u);
  for (const auto& [lines, text] : dialog.LinesShown) EXPECT_EQ(lines, text);
  EXPECT_EQ(dialog.FolderLine, u"");
  EXPECT_EQ(dialog.FileLine, u"Saving backup of the registry key");
}

// The scan driver through the dialog's front end: a target that cannot be
// opened gets its "Can't open" row; files the family finds nothing in are
// shown in the file line only.
TEST(GuiTaskCounters, ScanDriverRowsThroughTheDialogsFrontEnd) {
  TTempFolder drive;
  drive.WriteFile("Data/a.txt", "plain text\r\n");
  drive.WriteFile("Data/b.txt", "more text\r\n");
  TDriveMapGuard map({{'C', drive.Path()}});
  TDialogModel dialog;
  ScanThroughTheDialog(&dialog, {u"C:\\missing.txt", u"C:\\Data"});
  std::map<std::u16string, int32_t> rows;
  for (const auto& r : dialog.Rows) rows[r.Text] = r.Status;
  const std::map<std::u16string, int32_t> want = {{u"C:\\missing.txt", FS_CANT_OPEN}};
  EXPECT_EQ(rows, want);
  EXPECT_EQ(dialog.Rows.size(), 1u);
  EXPECT_EQ(dialog.CounterText(), "0 0 0 0 0 0 ");
  EXPECT_EQ(dialog.FileEvents, 3);
}

struct TChoiceCase {
  const char16_t* Path;
  const char16_t* ShortName;
};

TEST(GuiRowChoice, NameThenMarkerThenDefault) {
  const TChoiceCase cases[] = {
      {u"C:\\Tools\\ZQVIRUT.EXE", u"zqvirut"},
      {u"C:\\Tools\\zqvirut", u"zqvirut"},
      {u"zqslugin.exe", u"zqslugin"},
      // Cut at the last dot only: "zqvirut.new" names nothing, the marker
      // (Mabezat) chooses.
      {u"C:\\Tools\\zqvirut.new.exe", u"zqmabez"},
      // A special row's name loses to the marker, which names an ordinary class.
      {u"C:\\Tools\\zqagent.exe", u"zqmabez"},
      {u"C:\\zqvirut.dir\\Purgix.exe", u"zqmabez"},
      {u"", u"zqmabez"},
  };
  for (const TChoiceCase& c : cases) {
    const TRemoverTableRow* row = ChooseGuiRemoverRow(c.Path);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(std::u16string(row->ShortName), std::u16string(c.ShortName));
  }
  EXPECT_NE(ChooseGuiRemoverRow(nullptr), nullptr);
}

struct TAnchorCase {
  const char* Name;
  uint32_t Flags;
  TAnchorRect Control;    // screen coordinates, parent client at (100, 50) size 400 x 300
  int32_t NewW, NewH;     // the parent's new client size
  TAnchorPlace Want;
};

TEST(GuiAnchors, ControlsFollowTheEdgesTheyAreAnchoredTo) {
  const TAnchorRect parent{100, 50, 500, 350};
  const TAnchorCase cases[] = {
      {"left and right: width grows with the parent", AF_LEFT | AF_RIGHT, {110, 60, 490, 80}, 500, 300,
       {10, 10, 480, 20}},
      {"all four edges", AF_LEFT | AF_TOP | AF_RIGHT | AF_BOTTOM, {110, 60, 490, 340}, 600, 400,
       {10, 10, 580, 380}},
      {"left and bottom: size kept, y follows the height", AF_LEFT | AF_BOTTOM, {120, 320, 200, 335}, 700, 500,
       {20, 470, 80, 15}},
      {"no flag: place and size kept", 0, {130, 70, 180, 90}, 800, 600, {30, 20, 50, 20}},
      {"right only: moves with the right edge", AF_RIGHT, {400, 60, 480, 80}, 600, 300, {500, 10, 80, 20}},
      {"centre forms win over edge forms", AF_LEFT | AF_LEFT_CENTER | AF_RIGHT | AF_RIGHT_CENTER,
       {280, 60, 320, 80}, 600, 300, {280, 10, 40, 20}},
      {"top centre and bottom centre", AF_TOP_CENTER | AF_BOTTOM_CENTER, {110, 180, 130, 220}, 400, 500,
       {10, 230, 20, 40}},
      {"shrinking below the offsets gives a negative width", AF_LEFT | AF_RIGHT, {110, 60, 490, 80}, 10, 300,
       {10, 10, -10, 20}},
  };
  for (const TAnchorCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TAnchorEdges edges = MakeAnchorEdges(c.Flags, parent, c.Control);
    // The control has not moved yet: its screen rectangle stays, the parent
    // has grown from the same origin.
    EXPECT_EQ(ComputeAnchorPlace(edges, c.NewW, c.NewH, parent.Left, parent.Top, c.Control), c.Want);
    // At the old size every control stays where it is.
    const TAnchorPlace same = ComputeAnchorPlace(edges, 400, 300, parent.Left, parent.Top, c.Control);
    EXPECT_EQ(same, (TAnchorPlace{c.Control.Left - parent.Left, c.Control.Top - parent.Top,
                                  c.Control.Right - c.Control.Left, c.Control.Bottom - c.Control.Top}));
  }
  const TAnchorEdges none = MakeAnchorEdges(0, parent, {0, 0, 1, 1});
  EXPECT_EQ(none.Left.Percent, ANCHOR_NONE);
  EXPECT_EQ(none.Bottom.Percent, ANCHOR_NONE);
  // Odd sizes halve toward zero.
  const TAnchorEdges centre = MakeAnchorEdges(AF_LEFT_CENTER, {0, 0, 401, 301}, {210, 0, 230, 10});
  EXPECT_EQ(centre.Left.Percent, 50);
  EXPECT_EQ(centre.Left.Offset, 10);
}

struct TBoxCase {
  const char* Name;
  uint32_t Flags;
  TBoxRect Measured;
  bool CheckBox, CheckCreated;
  TBoxRect Text;
  std::vector<TBoxRect> Buttons;
  int32_t X, Y, Width, Height;
};

TEST(GuiMessageBox, LayoutAroundTheMeasuredText) {
  const TBoxMetrics m{1024, 768, 32, 3, 3, 19};
  const TBoxCase cases[] = {
      // One word with the information icon: the text column is 150 wide, one
      // OK under the right part of the text.
      {"one word, information", 0x40, {64, 16, 90, 29}, false, false, {64, 16, 214, 48},
       {{124, 64, 214, 89}}, 394, 319, 236, 130},
      {"question with check box", 0x24, {64, 16, 400, 42}, true, true, {64, 16, 400, 48},
       {{204, 96, 294, 121}, {310, 96, 400, 121}}, 301, 303, 422, 162},
      {"check box that could not be made", 0x24, {64, 16, 400, 42}, true, false, {64, 16, 400, 48},
       {{204, 80, 294, 105}, {310, 80, 400, 105}}, 301, 311, 422, 146},
      {"no icon, OK", 0x00, {32, 16, 232, 29}, false, false, {32, 16, 232, 29}, {{142, 45, 232, 70}}, 385, 328,
       254, 111},
      {"text longer than the screen is cut", 0x10, {64, 16, 972, 5000}, false, false, {64, 16, 504, 684},
       {{414, 700, 504, 725}}, 249, 1, 526, 766},
  };
  for (const TBoxCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBoxInput in;
    in.IconShown = MessageBoxIconCode(c.Flags) != 0;
    in.Measured = c.Measured;
    in.CheckBox = c.CheckBox;
    in.CheckCreated = c.CheckCreated;
    in.ButtonCount = static_cast<int>(MessageBoxButtons(c.Flags).size());
    const TBoxLayout box = LayoutMessageBoxControls(m, in);
    EXPECT_EQ(box.Text, c.Text);
    EXPECT_EQ(box.Buttons, c.Buttons);
    EXPECT_EQ(box.X, c.X);
    EXPECT_EQ(box.Y, c.Y);
    EXPECT_EQ(box.Width, c.Width);
    EXPECT_EQ(box.Height, c.Height);
    if (c.CheckBox) {
      EXPECT_EQ(box.Check, (TBoxRect{c.Text.Left, c.Text.Bottom + 16, c.Text.Right, c.Text.Bottom + 32}));
    }
  }
  // Text wraps at 440 pixels, on a screen narrower than that allows within
  // the screen's width less 100.
  EXPECT_EQ(MessageBoxTextBounds(m, true), (TBoxRect{64, 16, 504, 684}));
  EXPECT_EQ(MessageBoxTextBounds(m, false), (TBoxRect{32, 16, 472, 684}));
  const TBoxMetrics narrow{500, 400, 32, 3, 3, 19};
  EXPECT_EQ(MessageBoxTextBounds(narrow, true), (TBoxRect{64, 16, 448, 316}));
}

TEST(GuiMessageBox, ButtonsAndIconsOfTheFlags) {
  EXPECT_EQ(MessageBoxButtons(0x24), (std::vector<int>{6, 7}));
  EXPECT_EQ(MessageBoxButtons(0x40), (std::vector<int>{1}));
  EXPECT_EQ(MessageBoxButtons(0x03), (std::vector<int>{1}));
  EXPECT_EQ(MessageBoxIconCode(0x24), 0x20u);
  EXPECT_EQ(MessageBoxIconCode(0x14), 0x10u);
  EXPECT_EQ(MessageBoxIconCode(0x50), 0u);
  EXPECT_EQ(MessageBoxIconCode(0x04), 0u);
  EXPECT_STREQ(MessageBoxButtonText(1), "OK");
  EXPECT_STREQ(MessageBoxButtonText(6), "Yes");
  EXPECT_STREQ(MessageBoxButtonText(7), "No");
  EXPECT_EQ(MessageBoxButtonText(0), nullptr);
  EXPECT_EQ(MessageBoxButtonText(10), nullptr);
}

}  // namespace

namespace {

int RunHookCalls = 0;
void CountRunHook() { ++RunHookCalls; }

// The dialog drops its menu for the runs its list commands do not serve: a
// special repair's and a boot script's, never a family's scan.
TEST(GuiWorkRoutine, ScriptAndSpecialRunsAreAnnounced) {
  TTempFolder drive;
  drive.WriteFile("Data/a.txt", "plain text\r\n");
  TDriveMapGuard map({{'C', drive.Path()}});
  struct TCase {
    const char* Name;
    const TRemoverTableRow* Row;
    const char* Script;  // beside the program, or null
    int Calls;
  } const cases[] = {
      {"special repair", FindSpecialRemoverByShortName(u"zqinduc"), nullptr, 1},
      {"family scan", FindRemoverByShortName(u"zqslugin"), nullptr, 0},
      {"boot script beside the program", FindRemoverByShortName(u"zqslugin"),
       "[ScanFiles]\r\nVirusName=Win32/Slugin\r\nC:\\Data\r\n", 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NE(c.Row, nullptr);
    if (c.Script) drive.WriteFile("Tools/program.lst", c.Script);
    TDialogModel dialog;
    SetFrontEnd(&dialog);
    RunHookCalls = 0;
    const TRunBeginsHook previous = SetScriptOrSpecialRunHook(CountRunHook);
    std::u16string program = u"C:\\Tools\\program.exe", target = u"C:\\Data";
    char16_t* argv[] = {program.data(), target.data()};
    {
      TRemoverEx remover;
      remover.Run(c.Row, argv, 2);
    }
    SetScriptOrSpecialRunHook(previous);
    SetFrontEnd(nullptr);
    EXPECT_EQ(RunHookCalls, c.Calls);
  }
}

}  // namespace
