// The families' test kit against independent readers: the code emitter's
// bytes decoded by a second decoder (capstone), the PE patcher's goat forms
// read back by the cross toolchain's objdump and run under Wine, and the
// goat without C run time run to its end in the emulated machine.
#include <gtest/gtest.h>

#include <capstone/capstone.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "machine/run/client.h"
#include "remover/framework/remover.h"
#include "runtime/stream.h"
#include "support/family_infector.h"
#include "support/family_runner.h"
#include "support/file_bytes.h"
#include "support/hive_writer.h"
#include "support/pe_patcher.h"
#include "support/x86_emitter.h"

namespace {

using namespace x86_emitter;
using pe_patcher::TBytes;

// Turns each product of the kit into something that can be compared as text or numbers. Emitted
// bytes go through Decode and are matched with instruction strings. Images go through the patcher
// or an infector, then to a temporary file and objdump, whose report Field searches. Expected
// addresses and sizes are worked out from the headers of the goat before the change under test, so
// they must be read first. Runs under Wine are optional: where Wine cannot run, the case prints a
// notice and the remaining checks still count. The tests share only the two constants here.
const std::string kTestKitGoats = PURGIX_FAMILY_GOAT_DIR;
// Emitter and decoder must both start from this address, because relative branches are stored as
// distances: the five-byte call at 0x401000 reads as "call 0x401005" only if both agree.
constexpr uint32_t kAt = 0x401000;

// Every instruction of `code` as capstone reads it ("mnemonic operands"),
// decoded at kAt; "?" where it cannot decode.
std::vector<std::string> Decode(const std::vector<uint8_t>& code) {
  csh handle;
  std::vector<std::string> out;
  if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle) != CS_ERR_OK) return {"?"};
  cs_insn* insn = nullptr;
  // A count of 0 asks for as many instructions as can be read, and capstone stops at the first one
  // it cannot decode. That is not reported as an error, which is why the sizes are added up below.
  const size_t n = cs_disasm(handle, code.data(), code.size(), kAt, 0, &insn);
  size_t used = 0;
  for (size_t i = 0; i < n; ++i) {
    std::string text = insn[i].mnemonic;
    if (insn[i].op_str[0]) text += std::string(" ") + insn[i].op_str;
    out.push_back(text);
    used += insn[i].size;
  }
  // Bytes left over mean that decoding stopped early. The extra "?" makes the comparison fail even
  // if everything before it was right. Empty code gives an empty list, without a "?".
  if (used != code.size()) out.push_back("?");
  cs_free(insn, n);
  cs_close(&handle);
  return out;
}

// Each case emits exactly one instruction, and the comparison is with a list of one string, so a
// stray prefix, a surplus byte or a second instruction fails as surely as a wrong operand. The
// zero displacements matter: in 32-bit code EBP as a base has no form without a displacement and
// ESP needs a SIB byte, so both must be encoded differently from ESI.
TEST(CodeEmitter, EachFormDecodesAsWritten) {
  struct TCase {
    void (*Emit)(TX86Emitter&);
    const char* Text;
  } cases[] = {
      {[](TX86Emitter& e) { e.Pushad(); }, "pushal"},
      {[](TX86Emitter& e) { e.Popad(); }, "popal"},
      {[](TX86Emitter& e) { e.Pushfd(); }, "pushfd"},
      {[](TX86Emitter& e) { e.Popfd(); }, "popfd"},
      {[](TX86Emitter& e) { e.Nop(); }, "nop"},
      {[](TX86Emitter& e) { e.Int3(); }, "int3"},
      {[](TX86Emitter& e) { e.Hlt(); }, "hlt"},
      {[](TX86Emitter& e) { e.Cld(); }, "cld"},
      {[](TX86Emitter& e) { e.Ret(); }, "ret"},
      {[](TX86Emitter& e) { e.RetN(8); }, "ret 8"},
      {[](TX86Emitter& e) { e.Rdtsc(); }, "rdtsc"},
      {[](TX86Emitter& e) { e.RepMovsb(); }, "rep movsb byte ptr es:[edi], byte ptr [esi]"},
      {[](TX86Emitter& e) { e.RepMovsd(); }, "rep movsd dword ptr es:[edi], dword ptr [esi]"},
      {[](TX86Emitter& e) { e.PushImm32(0x401234); }, "push 0x401234"},
      {[](TX86Emitter& e) { e.Push(EBP); }, "push ebp"},
      {[](TX86Emitter& e) { e.Pop(EDI); }, "pop edi"},
      {[](TX86Emitter& e) { e.MovImm(ECX, 0x1A00); }, "mov ecx, 0x1a00"},
      {[](TX86Emitter& e) { e.Mov(EBP, ESP); }, "mov ebp, esp"},
      {[](TX86Emitter& e) { e.MovLoad(EAX, ESP, 0x1C); }, "mov eax, dword ptr [esp + 0x1c]"},
      {[](TX86Emitter& e) { e.MovStore(ESP, 0x1C, EAX); }, "mov dword ptr [esp + 0x1c], eax"},
      {[](TX86Emitter& e) { e.MovLoad(EDX, EBP, 0); }, "mov edx, dword ptr [ebp]"},
      {[](TX86Emitter& e) { e.MovLoad(EBX, ESI, 0); }, "mov ebx, dword ptr [esi]"},
      {[](TX86Emitter& e) { e.MovStore(EBX, 0x12345, ECX); }, "mov dword ptr [ebx + 0x12345], ecx"},
      {[](TX86Emitter& e) { e.MovLoad(EAX, EBP, -8); }, "mov eax, dword ptr [ebp - 8]"},
      {[](TX86Emitter& e) { e.Lea(ESI, EBP, 0x100); }, "lea esi, [ebp + 0x100]"},
      {[](TX86Emitter& e) { e.AddImm(EBP, 0x1000); }, "add ebp, 0x1000"},
      {[](TX86Emitter& e) { e.SubImm(EBP, 0x401005); }, "sub ebp, 0x401005"},
      {[](TX86Emitter& e) { e.CmpImm(EDI, 0x20); }, "cmp edi, 0x20"},
      {[](TX86Emitter& e) { e.Xor(EAX, EAX); }, "xor eax, eax"},
      {[](TX86Emitter& e) { e.Test(EAX, ECX); }, "test eax, ecx"},
      {[](TX86Emitter& e) { e.Inc(ESI); }, "inc esi"},
      {[](TX86Emitter& e) { e.Dec(ECX); }, "dec ecx"},
      {[](TX86Emitter& e) { e.XorByte(ESI, 0, 0x55); }, "xor byte ptr [esi], 0x55"},
      {[](TX86Emitter& e) { e.XorByte(EBP, 0, 0x11); }, "xor byte ptr [ebp], 0x11"},
      {[](TX86Emitter& e) { e.XorByte(ESP, 4, 0x22); }, "xor byte ptr [esp + 4], 0x22"},
      {[](TX86Emitter& e) { e.JmpReg(EAX); }, "jmp eax"},
      {[](TX86Emitter& e) { e.CallReg(EBX); }, "call ebx"},
      {[](TX86Emitter& e) { e.JmpAbsMem(0x402000); }, "jmp dword ptr [0x402000]"},
      {[](TX86Emitter& e) { e.CallAbsMem(0x402010); }, "call dword ptr [0x402010]"},
      {[](TX86Emitter& e) { e.PushFs0(); }, "push dword ptr fs:[0]"},
      {[](TX86Emitter& e) { e.MovFs0Esp(); }, "mov dword ptr fs:[0], esp"},
      {[](TX86Emitter& e) { e.CallNext(); }, "call 0x401005"},
      {[](TX86Emitter& e) { e.Jmp(0x400100); }, "jmp 0x400100"},
      {[](TX86Emitter& e) { e.Call(0x40F000); }, "call 0x40f000"},
  };
  for (const TCase& c : cases) {
    // A fresh emitter for each case keeps every instruction at kAt; with a shared one the relative
    // targets in the table would depend on the order of the cases.
    TX86Emitter e(kAt);
    c.Emit(e);
    EXPECT_TRUE(e.Resolved());
    EXPECT_EQ(Decode(e.Bytes()), std::vector<std::string>{c.Text});
  }
}

TEST(CodeEmitter, LabelsGiveTheirTargetsForwardAndBack) {
  // A byte decryptor: the key loop back, a forward exit, the hand-over.
  TX86Emitter e(kAt);
  // PUSHAD takes one byte and the call five, so the call pushes kAt + 6. Subtracting that same
  // address leaves in EBP the distance between where the code runs and where it was built, which
  // is zero at kAt.
  e.Pushad().CallNext().Pop(EBP).SubImm(EBP, kAt + 6);
  e.Lea(ESI, EBP, 0x402000).MovImm(ECX, 0x200);
  // Mark names the place already reached, for jumps back; Label makes a target that stays open
  // until Bind. The bytes before this one are 1 + 5 + 1 + 6 + 6 + 5 = 24, so the loop starts at
  // 0x401018.
  auto loop = e.Mark();
  e.XorByte(ESI, 0, 0x5A).Inc(ESI);
  auto done = e.Label();
  e.Test(ECX, ECX).JccShort(JE, done).Loop(loop);
  auto far = e.Label();
  // The long form takes six bytes where JccShort takes two. It starts at 0x401022, so done is
  // bound at 0x401028; POPAD and the five-byte jump then put far at 0x40102e.
  e.Jcc(JNE, far);
  e.Bind(done);
  e.Popad().Jmp(0x401500);
  e.Bind(far);
  e.Ret();
  ASSERT_TRUE(e.Resolved());
  const std::vector<std::string> want = {
      "pushal", "call 0x401006", "pop ebp", "sub ebp, 0x401006", "lea esi, [ebp + 0x402000]",
      "mov ecx, 0x200", "xor byte ptr [esi], 0x5a", "inc esi", "test ecx, ecx", "je 0x401028",
      "loop 0x401018", "jne 0x40102e", "popal", "jmp 0x401500", "ret"};
  EXPECT_EQ(Decode(e.Bytes()), want);

  // A label that is never bound has no distance to write, and Resolved must report it, or a caller
  // would use code with an unfilled jump.
  TX86Emitter unbound(kAt);
  unbound.Jmp(unbound.Label());
  EXPECT_FALSE(unbound.Resolved());
  TX86Emitter tooFar(kAt);
  auto target = tooFar.Label();
  // A short jump holds a signed byte and reaches at most 127 bytes forward. The label is bound
  // here, so Resolved has to check the range as well as the binding.
  tooFar.JccShort(JNE, target).Raw(std::vector<uint8_t>(200, 0x90));
  tooFar.Bind(target);
  EXPECT_FALSE(tooFar.Resolved()) << "a short jump does not reach 200 bytes";
}

// objdump's -p and -h report of an image, through the cross toolchain.
std::string Objdump(const TBytes& image, unsigned bits) {
  // mkstemp creates the file and writes the chosen name over the X's, so the path must be a
  // writable array. The descriptor is closed at once because the image is written by name. If no
  // file can be made the report is empty, and the callers' searches then fail.
  char path[] = "/tmp/purgix-kit-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  close(fd);
  WriteFileBytes(path, image);
  const std::string tool = bits == 64 ? "x86_64-w64-mingw32-objdump" : "i686-w64-mingw32-objdump";
  const auto r = hive_writer::RunTool({tool, "-p", "-h", path});
  std::remove(path);
  return r.Output;
}

// Returns the rest of the line behind a field's name, or an empty string if no line begins with
// it. From "CheckSum", two tabs and "00000000" it returns "00000000".
std::string Field(const std::string& dump, const std::string& name) {
  // The newline in front ties the match to the start of a line, so a name in the middle of one is
  // passed over. The name matches as a prefix and the first hit wins, so a caller must give enough
  // of it to be unique.
  const size_t at = dump.find("\n" + name);
  if (at == std::string::npos) return "";
  const size_t start = dump.find_first_not_of(" \t", at + 1 + name.size());
  return dump.substr(start, dump.find('\n', start) - start);
}

TEST(GoatForms, NormalisedAndCaveGoatsReadBackAndStillRun) {
  for (const auto& [name, bits] : {std::pair<const char*, unsigned>{"goat_x64.exe", 64}, {"goat_x86.exe", 32}}) {
    SCOPED_TRACE(name);
    const TBytes goat = ReadFileBytes(kTestKitGoats + "/" + name);
    ASSERT_FALSE(goat.empty());
    // The second argument gives flags the last section must carry afterwards: 0xE0000000 is
    // execute, read and write in the PE format.
    const TBytes normal = pe_patcher::NormaliseGoat(goat, 0xE0000000);
    const TBytes cave = pe_patcher::CaveGoat(goat, 0x1800);
    ASSERT_FALSE(normal.empty());
    ASSERT_FALSE(cave.empty());

    pe_patcher::TPeView v;
    ASSERT_TRUE(pe_patcher::ReadPeView(normal, &v));
    const auto sections = pe_patcher::ReadSections(normal);
    const auto& last = sections.back();
    // With equal sizes in memory and in the file, and nothing behind the section, bytes appended
    // to the file also follow directly in memory.
    EXPECT_EQ(last.VirtualSize, last.SizeOfRawData);
    // The sum is made in 64 bits so that a bad header cannot wrap around and match by chance.
    EXPECT_EQ(uint64_t{last.PointerToRawData} + last.SizeOfRawData, normal.size()) << "no overlay";
    EXPECT_EQ(last.Characteristics & 0xE0000000u, 0xE0000000u);
    EXPECT_EQ(v.SizeOfImage, pe_patcher::AlignUp(last.VirtualAddress + last.VirtualSize, v.SectionAlignment));

    const std::string dump = Objdump(normal, bits);
    // The prefix is common to the 32-bit and 64-bit format names. A tool that did not run also
    // stops the test here, before the fields are looked up.
    ASSERT_NE(dump.find("file format pei-"), std::string::npos) << dump.substr(0, 300);
    EXPECT_EQ(Field(dump, "CheckSum"), "00000000");
    EXPECT_NE(Field(dump, "Time/Date").find("1970"), std::string::npos) << Field(dump, "Time/Date");
    char image[16];
    // objdump prints the field as eight hex digits without 0x, so the number is brought to the
    // same form and compared as text.
    snprintf(image, sizeof image, "%08x", v.SizeOfImage);
    EXPECT_EQ(Field(dump, "SizeOfImage"), image);

    // The cave: one more section, all zeros, readable and writable code.
    const auto caveSections = pe_patcher::ReadSections(cave);
    ASSERT_EQ(caveSections.size(), sections.size() + 1);
    const auto& hole = caveSections.back();
    EXPECT_EQ(hole.Name, ".cave");
    EXPECT_EQ(hole.SizeOfRawData, 0x1800u);
    // The cave begins where the normalised image ends, although CaveGoat was given the goat as
    // read: both forms must agree on the layout of the host's sections.
    EXPECT_EQ(hole.VirtualAddress, v.SizeOfImage);
    EXPECT_EQ(uint64_t{hole.PointerToRawData} + hole.SizeOfRawData, cave.size());
    for (size_t i = hole.PointerToRawData; i < cave.size(); ++i) ASSERT_EQ(cave[i], 0) << i;
    const std::string caveDump = Objdump(cave, bits);
    EXPECT_NE(caveDump.find(".cave"), std::string::npos);

    // Both forms still load and run.
    for (const TBytes* form : {&normal, &cave}) {
      char path[] = "/tmp/purgix-goat-XXXXXX.exe";
      // The 4 is the length of ".exe", which mkstemps must leave in place behind the X's it
      // replaces.
      const int fd = mkstemps(path, 4);
      ASSERT_GE(fd, 0);
      close(fd);
      WriteFileBytes(path, *form);
      const auto run = family_runner::RunUnderWine(path, bits, PURGIX_WINE_PREFIX);
      std::remove(path);
      if (!run.Ran) {
        std::cout << "[ SKIPPED  ] " << name << " under Wine: " << run.Reason << "\n";
        // Leaves only the loop over the two forms. The goat of the other width is still checked
        // and may still run.
        break;
      }
      EXPECT_EQ(run.ExitCode, 0);
      EXPECT_NE(run.Output.find("goat ok 499500"), std::string::npos) << run.Output;
    }
  }
}

TEST(GoatForms, PatcherChangesReadBackThroughObjdump) {
  const TBytes goat = pe_patcher::NormaliseGoat(ReadFileBytes(kTestKitGoats + "/goat_x86.exe"));
  ASSERT_FALSE(goat.empty());
  pe_patcher::TPePatcher p(goat);
  ASSERT_TRUE(p.Valid());
  // Kept before SetEntryRva moves the entry, since the jump is later written over the host's old
  // first instruction.
  const uint32_t oldEntry = p.View().EntryRva;
  uint32_t rva = 0, raw = 0;
  ASSERT_TRUE(p.AddSection(".virus", TBytes(0x300, 0xAA), 0x1000, 0xE0000020, &rva, &raw));
  EXPECT_EQ(raw, goat.size());
  uint32_t tail = 0;
  ASSERT_TRUE(p.ExtendLastSection(TBytes(0x100, 0xBB), &tail));
  // The new bytes follow the 0x300 already there, which brings the section's raw data to 0x400,
  // the size that the file length and objdump's section line are checked against below.
  EXPECT_EQ(tail, rva + 0x300);
  ASSERT_TRUE(p.SetEntryRva(rva + 0x10));
  ASSERT_TRUE(p.WriteAtRva(oldEntry, {0xE9, 0, 0, 0, 0}));
  // The section's last raw byte is at 0x3FF, so the first of these two bytes would fit and the
  // second would not. The write must be refused as a whole.
  EXPECT_FALSE(p.WriteAtRva(rva + 0x3FF, {1, 2})) << "past the section's raw data";
  ASSERT_TRUE(p.SetDosWord(18, 0x4B4B));
  // The word at 60 belongs to the offset of the PE header; changing it would leave the image
  // without a header to find.
  EXPECT_FALSE(p.SetDosWord(60, 0)) << "e_lfanew is no mark";
  ASSERT_TRUE(p.SetTimeDateStamp(0x12345678));
  p.AppendOverlay({1, 2, 3});

  const TBytes out = p.Bytes();
  EXPECT_EQ(out.size(), goat.size() + 0x400 + 3);
  EXPECT_EQ(pe_patcher::Le16(out, 18), 0x4B4B);
  EXPECT_EQ(out[pe_patcher::RvaToOffset(out, oldEntry)], 0xE9);
  const std::string dump = Objdump(out, 32);
  char entry[16];
  snprintf(entry, sizeof entry, "%08x", rva + 0x10);
  EXPECT_EQ(Field(dump, "AddressOfEntryPoint"), entry);
  // 0x12345678 is 305,419,896 seconds, a little under 9.7 years after the start of 1970.
  EXPECT_NE(Field(dump, "Time/Date").find("1979"), std::string::npos) << Field(dump, "Time/Date");
  // objdump's section line: name, raw size, VMA (with the image base).
  const size_t line = dump.find(".virus");
  ASSERT_NE(line, std::string::npos);
  char want[64];
  snprintf(want, sizeof want, ".virus        00000400  %08x", 0x400000 + rva);
  // Only as many characters as were built are compared, because further columns follow on
  // objdump's line.
  EXPECT_EQ(dump.substr(line, std::string(want).size()), want);
}

// The infected forms as an independent reader sees them: the carrier's
// host is the resource of type "BIN" and name 103 (the order the
// family looks it up in), and the layouts move the entry point where the
// families expect the virus's code.
TEST(GoatForms, InfectedFormsReadBackThroughObjdump) {
  const TBytes exe = ReadFileBytes(kTestKitGoats + "/goat_x86.exe");
  ASSERT_FALSE(exe.empty());
  const std::string carrier = Objdump(family_infector::BuildPrependerCarrier(67, exe), 32);
  // The high bit of the value says that the entry has a name and not a number; the rest, 0x58, is
  // where that name lies within the resource data.
  EXPECT_NE(carrier.find("Entry: name: [val: 80000058 len 3]: BIN"), std::string::npos) << carrier;
  // objdump prints the number in hex: 0x67 is 103. The 67 given to the builder is decimal and a
  // different value.
  EXPECT_NE(carrier.find("Entry: ID: 0x000067"), std::string::npos) << carrier;
  char leaf[64];
  // The leaf's size must be the full length of the goat, so a host cut short or padded in the
  // carrier is noticed.
  snprintf(leaf, sizeof leaf, "Leaf: Addr: 0x002080, Size: 0x%06zx", exe.size());
  EXPECT_NE(carrier.find(leaf), std::string::npos) << carrier;

  const TBytes goat = pe_patcher::NormaliseGoat(exe, 0xE0000000);
  // Read before infection: both entry points are derived from the host's own layout. The second
  // goat is normalised without the extra flags, so these addresses hold for it only while the
  // flags do not change the layout.
  const auto sections = pe_patcher::ReadSections(goat);
  TBytes gael, luder;
  ASSERT_TRUE(family_infector::InfectGaelicum(goat, &gael));
  ASSERT_TRUE(family_infector::InfectLuder(pe_patcher::NormaliseGoat(exe), &luder));
  char entry[16];
  // The first byte behind the old data of the last section. Normalising made the raw and virtual
  // sizes equal, so this is also its end in memory.
  snprintf(entry, sizeof entry, "%08x", sections.back().VirtualAddress + sections.back().SizeOfRawData);
  EXPECT_EQ(Field(Objdump(gael, 32), "AddressOfEntryPoint"), entry);
  // Here the code sits behind the used part of the first section, so the entry is that section's
  // address plus its virtual size.
  snprintf(entry, sizeof entry, "%08x", sections.front().VirtualAddress + sections.front().VirtualSize);
  const std::string patched = Objdump(luder, 32);
  EXPECT_EQ(Field(patched, "AddressOfEntryPoint"), entry);
  // 1,638 seconds into 1970.
  EXPECT_NE(Field(patched, "Time/Date").find("1970"), std::string::npos) << Field(patched, "Time/Date");
}

// The goat without C run time needs nothing the emulated machine lacks: run
// to its end there, it exits on its own; under Wine it exits with 42.
TEST(GoatForms, TheGoatWithoutRunTimeRunsToItsEndInTheMachineAndUnderWine) {
  // The 64-bit build runs under Wine and the 32-bit build in the emulated machine, so the two
  // halves test different files, and a missing Wine does not excuse the second.
  const auto wine = family_runner::RunUnderWine(kTestKitGoats + "/goat_nocrt_x64.exe", 64, PURGIX_WINE_PREFIX);
  if (wine.Ran)
    EXPECT_EQ(wine.ExitCode, 42);
  else
    std::cout << "[ SKIPPED  ] under Wine: " << wine.Reason << "\n";
  const TBytes goat = ReadFileBytes(kTestKitGoats + "/goat_nocrt_x86.exe");
  ASSERT_FALSE(goat.empty());
  EmuStartup();
  struct TFamily {
    // Asks for emulation without looking at the file, so the run depends on the goat and the
    // machine and not on any detection.
    static void CheckFile(TRemoverEx*, TRemoverDescriptor* d) { d->Action = RM_ACTION_EMULATE; }
  };
  TRemoverEx remover;
  TRemoverDescriptor d{};
  d.Size = sizeof d;
  d.Flags = RMF_NO_API_FILTER;
  d.StepLimit = 0x100000;
  d.CheckFile = TFamily::CheckFile;
  ASSERT_EQ(remover.InstallDescriptor(&d), 0);
  TykBasMemoryStream stream;
  stream.WriteAt(0, goat.data(), static_cast<uint32_t>(goat.size()), nullptr, nullptr);
  ASSERT_EQ(remover.ScanObject(&stream), 0);
  // The last event shows how the run ended; a fault or a used-up limit must not pass for an exit.
  EXPECT_EQ(remover.Descriptor->LastEvent, static_cast<uint32_t>(';')) << "the process exited";
  // A single counted step is far below the StepLimit of 0x100000, so the run did not end by
  // reaching the limit.
  EXPECT_EQ(remover.Descriptor->StepCount, 1u);
}

}  // namespace
