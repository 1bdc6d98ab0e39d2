// The run context the scan driver and the families work on (TRemover) and
// the work routine's additions to it (TRemoverEx).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "remover/framework/descriptor.h"
#include "remover/framework/family_apis.h"
#include "remover/framework/front_end.h"
#include "remover/repair/judged_file.h"
#include "remover/scan/pe_image.h"
#include "remover/repair/repair_journal.h"
#include "runtime/result_codes.h"

class TykBasSeekableStream;
struct TRemoverTableRow;
class TykBasFile;
struct TEmuMachine;
struct TEmuProcess;
struct TEmuThread;
struct TCpuContext;
struct TEmuMachineEvent;

enum TFileKind : uint32_t {
  FK_OTHER = 0,
  FK_PE_EXE = 1,
  FK_PE_DLL = 2,
  FK_PE_DRIVER = 3,
  FK_COMPOUND_DOCUMENT = 256,
  FK_HTML = 257,
};

inline constexpr uint32_t RM_NO_FILE_OFFSET = 0xFFFFFFFF;
inline constexpr uint32_t REMOVER_PATH_CHARS = 260;
inline constexpr uint32_t REMOVER_PATH_BUFFER_CHARS = 512;
inline constexpr uint32_t REMOVER_DATA_RANGES = 32;
inline constexpr uint32_t REMOVER_IMAGE_REGIONS = 16;
// Rescans after a repair before a file whose check still finds the
// infection is given up as "Can't clean".
inline constexpr int REMOVER_MAX_RESCANS = 8;

struct TAddressRange {
  uint32_t Start;
  uint32_t End;
};

// A resource type or name: a number up to 0xFFFF, or an 8-bit text.
struct TResourceKey {
  const char* Text;
  uint32_t Id;
  static TResourceKey Number(uint32_t id) { return {nullptr, id}; }
  static TResourceKey Name(const char* text) { return {text, 0}; }
};

class TRemover;
// Offered every byte position of the file by TRemover::ScanFileBytes; at
// least the following 2,048 bytes are readable (zeros past the end).
using TByteMatcher = bool (*)(TRemover* remover, const uint8_t* at, uint64_t offset);

// Every run context is a TRemoverEx (the callbacks receive one), so the base
// cannot be built on its own.
class TRemover {
 public:
  virtual ~TRemover();
  TRemover(const TRemover&) = delete;
  TRemover& operator=(const TRemover&) = delete;
  // Called by the scan driver when CheckFile set an action.
  virtual void BeginFileWork() {}

  // Keeps the descriptor: its header as the per-file template and a heap copy
  // of the whole record as the live descriptor. StepLimit 0 becomes the
  // default in the caller's record too.
  TResultCode InstallDescriptor(TRemoverDescriptor* descriptor);

  // Family helpers.
  TResultCode RequestRerun();
  uint32_t ReadGuestMemory(uint32_t address, void* buffer, uint32_t length);
  uint32_t WriteGuestMemory(uint32_t address, const void* buffer, uint32_t length);
  // False also when a byte of the file could not be read: ReadFailed is then
  // set, and the file is reported as one that could not be read.
  bool ScanFileBytes(TByteMatcher matcher);
  int32_t SectionIndexOfVa(uint32_t va) const;
  // File offsets of guest or header addresses, as every repair uses them:
  // an offset comes only from the section whose virtual range holds the
  // address, and only when the bytes lie in that section's raw data, at or
  // after the end of the headers, inside the file (RepairSpanSection);
  // anything else is RM_NO_FILE_OFFSET. The Offset forms ask for one byte.
  uint32_t RvaToFileOffset(uint32_t rva) const;
  uint32_t VaToFileOffset(uint32_t va) const;
  uint32_t RvaToFileSpan(uint32_t rva, uint32_t length) const;
  uint32_t VaToFileSpan(uint32_t va, uint32_t length) const;
  // The file's header copies as one set (null members while there are none).
  TPeHeaderSet PeHeaders() const;
  uint32_t FindImageResource(TResourceKey type, TResourceKey name);
  uint32_t FindResourceEntry(uint32_t base, uint32_t directory, TResourceKey type,
                             TResourceKey name, uint32_t depth);
  uint32_t ApiIdAtStop() const;

  // The exports the family hooks, watches or allows, resolved by name once
  // when it installs (an export the catalogue lacks: RC_OBJECT_NOT_FOUND,
  // and nothing is kept); each id is found again by its place in the list.
  TResultCode ResolveFamilyApis(const TFamilyApi* apis, uint32_t count);
  // The id of the family's export at `index` of its list (0 outside it).
  TApiId FamilyApiId(uint32_t index) const;
  // The list index of the family's export the stopped thread is at (its
  // stub, ApiIdAtStop), or -1.
  int32_t FamilyApiAtStop() const;
  // Overrides of the family's exports in the current machine
  // (EmuAddApiOverrides); replaced[i] gets the handler hooks[i] replaces.
  bool AddFamilyApiOverrides(const TFamilyApiHook* hooks, uint32_t count, TApiHandlerEntry* replaced);
  // The family's exports (list indexes) that still run once the API filter
  // is on (EmuAddAllowedApis).
  bool AllowFamilyApis(const uint32_t* apis, uint32_t count);

  // File kinds and PE analysis.
  TResultCode DetectFileKind();
  TResultCode ReadPeInfo(const uint8_t* first, uint32_t count);
  bool ImportsNtoskrnl();
  void MapImageRegions();
  void ImportExtent();
  uint32_t ResourceExtent(uint32_t base, uint32_t directory, uint32_t end, uint32_t depth);
  void FindDataRanges();
  void FreeHeaders();

  // Per-file flow.
  TResultCode ScanObject(TykBasSeekableStream* stream);
  // Acts on the judged file (Judged, held from the judgement on; see
  // judged_file.h): a file no longer the one judged is left alone with a
  // line saying so, and counts as not cleaned.
  TResultCode CleanFile();
  // Holds the file the handle `judged` holds, named `path`, as the one the
  // acts of CleanFile land on (the scan driver does so at each judgement).
  bool HoldJudged(const char16_t* path, HANDLE judged) { return Judged.Hold(path, judged); }
  // Whether the judged file is still where it was judged; false (and
  // JudgedChanged set) when its name leads elsewhere or nowhere by now.
  bool IsJudgedFileThere();
  // Runs the emulation of the file under test (action Emulate), again while
  // a family asks for a rerun.
  TResultCode EmulateFile();
  // Writes to the run's log why the machine could not load the file's image
  // (the status its creation named), where that is a limit rather than a
  // file that is no image.
  void NoteImageRefusal(NTSTATUS status);
  // One emulation run in the machine EmulateFile made: to the entry point,
  // then every stop to the family's callbacks. RC_OPERATION_ABORTED when
  // the entry point is not reached (or its code cannot be read).
  TResultCode RunEmulation();
  // Reads the 32 code bytes at the stopped thread's instruction pointer
  // into Code; the bytes read (0 when none).
  uint32_t ReadCodeAtStop();
  // Runs the family's Clean on a copy of the file, pass after pass while
  // its check still finds the infection in the copy, and puts the copy in
  // place only when the repair succeeded, left a sound file and was judged
  // clean. A copy the check could not judge sets RepairNotJudged and
  // nothing is written.
  TResultCode CleanOnCopy();

  // Files a repair deletes once the repaired bytes have landed (a
  // companion the virus dropped beside its carrier): a family's Clean adds
  // them, the write-back deletes them and reports each on its own line.
  std::vector<std::u16string> CompanionsToDelete;
  // The name of the family the run removes (journals record it).
  const char16_t* VirusName = nullptr;

  TRemoverDescriptor* Descriptor = nullptr;
  TAddressRange DataRanges[REMOVER_DATA_RANGES] = {};
  TAddressRange ImageRegions[REMOVER_IMAGE_REGIONS] = {};
  char16_t Path[REMOVER_PATH_CHARS] = {};
  uint8_t Code[32] = {};
  uint32_t DataRangeCount = 0;
  uint32_t FileKind = 0;
  std::unique_ptr<TImageDosHeader> DosHeader;
  std::unique_ptr<TImageFileHeader> FileHeader;
  std::unique_ptr<TImageOptionalHeader> OptionalHeader;
  std::unique_ptr<TImageSectionHeader[]> Sections;
  uint64_t* Regs = nullptr;
  TRemoverDescriptor DescriptorTemplate = {};
  TEmuProcess* Process = nullptr;
  TEmuThread* Thread = nullptr;
  TEmuMachine* Session = nullptr;
  TCpuContext* Cpu = nullptr;
  uint64_t FileSize = 0;
  uint32_t ResourceWalk[6] = {};
  uint32_t ImageBase = 0;
  uint32_t EntryPoint = 0;
  uint32_t ImageEnd = 0;
  uint32_t ImageSize = 0;
  uint32_t EntryFileOffset = RM_NO_FILE_OFFSET;
  uint32_t RunCount = 0;
  TApiId FamilyApiIds[REMOVER_FAMILY_APIS] = {};
  uint32_t FamilyApiCount = 0;
  bool RerunRequested = false;
  // A family's check could not read the file it was judging (see
  // ScanFileBytes); cleared for every object scanned.
  bool ReadFailed = false;
  bool InArchive = false;
  bool EntryReached = false;
  bool NoHeal = false;
  // A single-stepping family's plain steps are handed to it from inside the
  // run (the machine's step filter) rather than one run call per step: the
  // same stops, in the same machine states, at a fraction of the cost. Off,
  // every stop comes back through the run call.
  bool StepsInRun = true;
  const char* ClassName = "TRemoverClass";
  TykBasSeekableStream* File = nullptr;

 protected:
  TRemover();
  // The TLS callback list of the sample's image is emptied in the guest.
  void DisarmTlsCallbacks();
  void TakeStoppedThread(const TEmuMachineEvent& event);
  // A stop of the emulation's second phase, counted against the family's
  // step limit (false: past it) and its thread taken.
  bool CountStop(const TEmuMachineEvent& event);
  // ReadCodeAtStop, from the code page `fetching` (the stopped thread's
  // processor, after a plain step inside the run) caches where that page
  // serves the read; null reads through the machine.
  uint32_t ReadCodeAtStop(const TCpuContext* fetching);
  // A step or branch stop of the second phase handed to the family (its
  // code read as ReadCodeAtStop(fetching) reads it): whether the emulation
  // goes on.
  bool StepStopGoesOn(const TCpuContext* fetching);
  // The machine's step and branch filter while a family single-steps (see
  // StepsInRun).
  static uint32_t TakeStepInRun(TCpuContext* cpu, TEmuMachineEvent* event, uint32_t* traceFlags);
  // The machine's step hook, standing for TakeStepInRun where the step's
  // record would come unqueued.
  static uint32_t TakeHookedStepInRun(TCpuContext* cpu, uint8_t kind, uint8_t status);
  // What both take a stop by: `event` the queued record (the only one),
  // or null where none is queued; `hooked` where the machine's step hook
  // entry handed the step over.
  uint32_t TakeStepInRun(TCpuContext* cpu, const TEmuMachineEvent* event, uint8_t kind, uint8_t status,
                         bool hooked);
  // Its answer once the family's callback let the stop at `ip` go on.
  uint32_t GoOnInRun(TCpuContext* cpu, const TEmuMachineEvent* event, uint64_t ip, bool hooked);
  // Their answer where the run ends at the stop they took, and whether the
  // emulation goes on after it.
  uint32_t StopHere(bool goOn) {
    StopTaken = true;
    StopGoesOn = goOn;
    return 1;
  }

  // The second phase's clocks: used by the run calls before the current
  // one, and the most its calls may use.
  uint64_t ClocksUsed = 0;
  uint64_t ClockLimit = 0;
  // ClockLimit less ClocksUsed at the current run call's start: the clocks
  // that call may use before a stop taken in it ends it.
  uint64_t RunClockRoom = 0;
  // The stop that ended the current run call, when TakeStepInRun took it:
  // past the step limit, or whether the emulation goes on.
  bool StopTaken = false;
  bool StopPastLimit = false;
  bool StopGoesOn = false;
  // The file the scan judged, by the folder handle and identity of the
  // judgement: every act on it goes through this.
  TJudgedTarget Judged;
  // Set when the file to act on was found no longer the judged one: it is
  // left alone, its line says so, and it counts as not cleaned.
  bool JudgedChanged = false;
  // The file's attributes and times as found, while CleanFile works on it.
  const FILE_BASIC_INFORMATION* FoundAttributes = nullptr;
  // The last repair's bytes could not be judged by the family's check.
  bool RepairNotJudged = false;
  TRemoverEx* Self();
  uint32_t SectionCount() const { return (FileHeader && Sections) ? FileHeader->NumberOfSections : 0; }
};

struct TBootListNode {
  TBootListNode* Next;
  uint32_t Length;
  char16_t* Text;
};

class TRemoverEx;
// Reads the paging file's path for a new run context into its SkipFiles
// (a new[] text); null reads nothing. Returns the previous reader.
using TPagingFileReader = void (*)(TRemoverEx* remover);
TPagingFileReader SetPagingFileReader(TPagingFileReader reader);

class TRemoverEx : public TRemover {
 public:
  TRemoverEx();
  ~TRemoverEx() override;
  void BeginFileWork() override;

  TResultCode ScanTarget(const char16_t* target);
  TResultCode ScanFolder(const char16_t* folder);
  TResultCode ScanPath(const char16_t* path);
  TResultCode ScanArchive(TykBasSeekableStream* stream, const char* marker);

  TResultCode OpenLog(const char16_t* path);
  // Writes "path<TAB>word" and a line end to the log (nothing without one).
  void LogStatusLine(const char16_t* path, const char16_t* word);
  // Writes text to the log as 8-bit text: characters up to U+00FF as their
  // byte, any other as '?', CR before LF.
  void LogWrite(const char16_t* text);
  void LogPrintf(const char16_t* format, ...);
  void CloseLog();

  void AddBootTarget(const char16_t* text);
  // A "Can't open" line (and log line) for a path, folder or hive the run
  // could not read, with the reason (when there is one) after it.
  void ReportUnopenable(const char16_t* text, const std::u16string& reason = {});
  // A target the run did not reach because an earlier one ended it: its
  // console and log line.
  void ReportNotScanned(const char16_t* target);
  // One console and log line for each line of a journal step.
  void ReportJournalLines(const std::vector<TJournalLine>& lines);

  // Fills SkipFiles with the paging file (the Win32 program's reader, put in
  // place with SetPagingFileReader; the boot-time program skips nothing).
  void ReadPagingFiles();

  // The work routine of one run: options, boot run, boot script, special
  // tool or family scan. 1 after a "boot" or "bootscript" option, else 0.
  int Run(const TRemoverTableRow* row, char16_t** argv, int argc);
  // The family's live-system check (CheckSystem).
  TResultCode ScanMemory();
  // Runs a boot script given as separated lines.
  TResultCode RunBootScript(const char* lines);

  TBootListNode* BootList = nullptr;
  const char16_t* BootQuestion = nullptr;
  TykBasFile* Log = nullptr;
  std::u16string LogNtPath;  // the open log's NT path: the walk skips it
  char16_t* SkipFiles = nullptr;
  char16_t* PathBuffer = nullptr;
  TTaskRecord* Task = nullptr;
  bool ScriptRun = false;
  bool BootRunRequested = false;
  bool MemoryScanRunning = false;
  bool LogThisFile = false;
  // Set when the run ended early on an error (a failed target, check or
  // script section), so the closing line does not say the work is complete.
  bool RunFailed = false;
  // Set when an interrupted repair was undone (or found never begun): its
  // file is infected again, so the closing line does not say the work is
  // complete either.
  bool LeftInfected = false;
  // Set when the targets were not scanned because the live-system check
  // asked for a run at the next restart: the closing line says so and why.
  std::u16string NotScannedLine;
  // The journals of interrupted repairs were settled (done before the
  // run's first target).
  bool JournalsSettled = false;
  // The folders the walk of the current target has entered, by volume and
  // file number: a folder met again under another name (a bind mount of a
  // drive inside itself, two drive letters of <all> mapped to one folder)
  // is not walked again.
  std::set<std::pair<uint64_t, std::array<uint8_t, 16>>> EnteredFolders;
  // The program's own state folder as the walk may meet it (its NT path,
  // without the final separator): on Windows it lies in the Windows folder,
  // and what it holds is never scanned.
  std::u16string StateFolderNt;

 private:
  TResultCode RunScanFilesSection(const char* lines);
  TResultCode RunCopyFileSection(const char* lines);
  TResultCode RunFullAccessSection(const char* lines);
  TResultCode RunDeleteFileSection(const char* lines);
  TResultCode RunDeleteServiceSection(const char* lines);
  TResultCode RunRegSetValueSection(const char* lines);

  TResultCode WalkFolder(const std::u16string& folder);
  bool IsStateFolder(const std::u16string& folder) const;
  // ScanPath of a file `named` as a target, or listed by the walk: the
  // walk settled the folder's journals with its listing, and a file gone
  // since the listing is passed over in silence.
  TResultCode ScanFileAt(const char16_t* path, bool named);
  // A path the scan does not enter or open (a link, or a folder the
  // unfollowed-link query refuses) gets its "Can't open" line with the
  // reason: true when it was such a path. A path the listing gave as a link
  // is one, whatever the query answers (with no reason on its line when the
  // query gives none).
  bool ReportIfUnfollowed(const char16_t* path, bool listedAsLink);
  // Ends the current task of `path` as "Can't open", the reason (when there
  // is one) put on its line and log entry.
  void FinishUnopenable(const char16_t* path, const std::u16string& reason);
  // The reason a path the scan could not open gets on its line: the host's
  // answer (TCantOpenReasonQuery) when it has one, else the open's result.
  std::u16string CantOpenReason(const char16_t* path, TResultCode rc) const;
};

// A walk meets links it never follows (where drives are host folders, one
// leading out of its drive; on Windows, every junction, symbolic link and
// mount point). The query tells whether a path is such a link, or a folder
// the scan may not enter (Wine's drive for the host's root), and gives the
// reason shown on its "Can't open" line and log entry. It is asked of a
// path the walk could not open, of each entry the listing gave as a link,
// and of each folder or file named as a target. Without a query (the
// default) the line is the path.
using TUnfollowedLinkQuery = bool (*)(const char16_t* path, std::u16string* reason);
TUnfollowedLinkQuery SetUnfollowedLinkQuery(TUnfollowedLinkQuery query);

// Why a path the scan could not open cannot be opened, where the host can
// tell more than the failed open's status ("does not exist", "not a regular
// file"): false when it cannot, and the status then gives the reason. The
// Linux program asks its drive map; without a query (the default) only the
// status speaks.
using TCantOpenReasonQuery = bool (*)(const char16_t* path, std::u16string* reason);
TCantOpenReasonQuery SetCantOpenReasonQuery(TCantOpenReasonQuery query);

// The few words a "Can't open" or "Can't clean" line gives for a failed
// open, read, write or deletion's result (empty when it has none the user
// could act on).
std::u16string FailureReason(TResultCode rc);

// Hex signatures: two hex digits a byte (either case), '-' for any half-byte,
// "??XY" for a byte XY that may be skipped over. The pattern never reads past
// its zero and the data never past dataLength: running out of data, a lone
// last digit or "??" without a pair is a mismatch. An empty pattern matches.
bool MatchHexSignature(const uint8_t* data, size_t dataLength, const char* pattern);
