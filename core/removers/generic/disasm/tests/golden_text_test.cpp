// Golden texts, one table per row family. Every case is exactly one
// instruction, so each also checks that the whole byte string is consumed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disasm/tests/dis_test_source.h"

namespace {


// One row of a table: the bytes of a single instruction, the mode to decode them in and the exact
// text expected. The last two fields have defaults, so a row names them only when its text depends
// on the flags or on the loop counter. Rows are filled by position, which means that the order of
// the fields is part of every table.
struct TTextCase {
  uint8_t Mode;
  const char* Hex;
  // Compared character for character, padding included. A mnemonic shorter than eight characters
  // is filled with blanks to column eight, and a longer one is followed by a single blank. The \b
  // in some memory operands is a real backspace character in the text: it stands where a SIB byte
  // names a base but no index.
  const char* Text;
  // The default has only bit 1 set, which reads as one on x86, so CF, PF, ZF, SF and OF are all
  // clear. With it JNE, JG and SETNE count as taken and JE does not.
  uint64_t Flags = 0x2;
  // Read by the LOOP and JCXZ families, whose marks depend on the counter. Since it comes after
  // Flags, a row that sets it must write Flags out too, as in 0x2, 1.
  uint64_t Rcx = 0;
};

// Decodes each row twice, first with default options and then in lower case, from the same source.
// The ASSERT macros return from this function only, so a failed decode skips the remaining rows of
// its table, while a wrong text or length is reported and the loop goes on. The family name and
// the hex string in the messages identify the row, because all rows fail at the same source line.
void RunTable(const char* family, const std::vector<TTextCase>& cases) {
  for (const TTextCase& c : cases) {
    // Memory holds the row's bytes and nothing after them. Base keeps its default of 0x1000, and
    // the branch targets and RIP-relative addresses in the tables are worked out from that
    // address.
    TTestSource src(DisHex(c.Hex), c.Mode);
    src.Flags = c.Flags;
    // Register number 1 is RCX in the x86 encoding. The other registers stay zero, and no text in
    // the tables shows a register's value.
    src.Regs[1] = c.Rcx;
    TDisInstruction ins = DisFreshRecord(src.Base, c.Mode);
    ASSERT_EQ(DisDecodeFrom(src, ins), 0) << family << ": " << c.Hex;
    // The mode is cast to int because a uint8_t would be streamed as a character.
    EXPECT_STREQ(ins.Text, c.Text) << family << ": " << c.Hex << " (mode " << int(c.Mode) << ")";
    // This catches operand bytes that leave no trace in the text. 0F 1F 44 00 00 prints only NOP,
    // yet its ModRM, SIB and displacement bytes must be counted to reach a length of 5.
    EXPECT_EQ(ins.Length, src.Memory.size()) << family << ": " << c.Hex;

    // Lower case: the same text with A-Z lowered, hexadecimal digits included.
    std::string lower = c.Text;
    // Only A to Z change, by the fixed ASCII distance of 32, so digits, punctuation and the
    // backspace stay as they are. The lowering covers the whole text, including register names,
    // PTR and the ;Intel tag, which becomes ;intel.
    for (char& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    // A new record clears the text and length left by the first pass. It also zeroes Options, so
    // the lower-case option has to be set after this call.
    ins = DisFreshRecord(src.Base, c.Mode);
    ins.Options = DIS_OPT_LOWER;
    // The source still holds the row's flags and counter, so the taken marks must come out the
    // same as in the first pass.
    ASSERT_EQ(DisDecodeFrom(src, ins), 0) << family << ": " << c.Hex;
    EXPECT_EQ(std::string(ins.Text), lower) << family << ": " << c.Hex << " (lower case)";
  }
}

// Immediates are printed at the full operand size after sign extension: 6A FF is PUSH FFFFFFFF in
// 32-bit mode, sixteen F digits in 64-bit mode, and 66 6A 80 becomes FF80. Only the moves B8 to BF
// take a full eight-byte immediate with REX.W, as 49 B8 shows; 48 05 reads four bytes and widens
// them. Memory operands get a size such as BYTE PTR when no register beside them shows it.
TEST(DisGoldenText, OneByteArithmeticAndMoves) {
  RunTable("one-byte", {
      {M32, "00 C8", "ADD     AL, CL"},
      {M32, "01 D8", "ADD     EAX, EBX"},
      {M32, "02 00", "ADD     AL, [EAX]"},
      {M32, "2B 44 24 04", "SUB     EAX, [ESP+\b+04]"},
      {M32, "04 7F", "ADD     AL, 7F"},
      {M32, "3C 80", "CMP     AL, 80"},
      {M32, "05 78 56 34 12", "ADD     EAX, 12345678"},
      {M32, "66 05 34 12", "ADD     AX, 1234"},
      {M64, "48 05 78 56 34 12", "ADD     RAX, 0000000012345678"},
      {M64, "48 2D 00 00 00 80", "SUB     RAX, FFFFFFFF80000000"},
      {M32, "0D 78 56 34 12", "OR      EAX,12345678"},
      {M64, "48 0D 01 00 00 00", "OR      RAX,0000000000000001"},
      {M32, "66 0D 34 12", "OR      AX, 1234"},
      {M32, "40", "INC     EAX"},
      {M32, "66 4F", "DEC     DI"},
      {M16, "43", "INC     BX"},
      {M32, "50", "PUSH    EAX"},
      {M64, "41 57", "PUSH    R15"},
      {M64, "66 50", "PUSH    AX"},
      {M16, "5B", "POP     BX"},
      {M32, "62 00", "BOUND   EAX, [EAX]"},
      {M32, "63 C8", "ARPL    AX, CX"},
      {M64, "48 63 C8", "MOVSXD  RCX, EAX"},
      {M32, "68 00 10 40 00", "PUSH    00401000"},
      {M32, "6A FF", "PUSH    FFFFFFFF"},
      {M64, "6A FF", "PUSH    FFFFFFFFFFFFFFFF"},
      {M32, "66 6A 80", "PUSH    FF80"},
      {M32, "69 C0 10 00 00 00", "IMUL    EAX, EAX, 00000010"},
      {M32, "6B C0 FE", "IMUL    EAX, EAX, FFFFFFFE"},
      {M32, "80 38 05", "CMP     BYTE PTR [EAX], 05"},
      {M32, "80 F9 05", "CMP     CL, 05"},
      {M32, "81 C1 00 01 00 00", "ADD     ECX, 00000100"},
      {M32, "81 00 01 00 00 00", "ADD     DWORD PTR [EAX], 00000001"},
      {M32, "83 C0 FF", "ADD     EAX, FFFFFFFF"},
      {M64, "48 83 C0 FF", "ADD     RAX, FFFFFFFFFFFFFFFF"},
      {M32, "66 83 00 01", "ADD     WORD PTR [EAX], 0001"},
      {M64, "48 83 20 F0", "AND     QWORD PTR [RAX], FFFFFFFFFFFFFFF0"},
      {M32, "84 C0", "TEST    AL, AL"},
      {M32, "87 D9", "XCHG    ECX, EBX"},
      {M32, "88 E0", "MOV     AL, AH"},
      {M64, "40 88 E0", "MOV     AL, SPL"},
      {M64, "45 88 C8", "MOV     R8B, R9B"},
      {M32, "8B 45 08", "MOV     EAX, [EBP+08]"},
      {M32, "8B 45 F8", "MOV     EAX, [EBP-08]"},
      {M32, "8B 85 00 FF FF FF", "MOV     EAX, [EBP-00000100]"},
      {M32, "8C D8", "MOV     EAX, DS"},
      {M32, "8E D8", "MOV     DS, EAX"},
      {M32, "8D 04 88", "LEA     EAX, [EAX+ECX*4]"},
      {M32, "8F 00", "POP     DWORD PTR [EAX]"},
      {M32, "8F C8", "???     EAX"},
      {M64, "8F 00", "POP     QWORD PTR [RAX]"},
      {M32, "90", "NOP"},
      {M32, "F3 90", "PAUSE"},
      {M64, "41 90", "XCHG    R8, RAX"},
      {M32, "91", "XCHG    ECX, EAX"},
      {M32, "66 93", "XCHG    BX, AX"},
      {M64, "49 92", "XCHG    R10, RAX"},
      {M32, "A8 01", "TEST    AL, 01"},
      {M32, "A9 00 00 00 80", "TEST    EAX, 80000000"},
      {M32, "B4 12", "MOV     AH, 12"},
      {M64, "40 B4 12", "MOV     SPL, 12"},
      {M64, "41 B4 12", "MOV     R12B, 12"},
      {M32, "B8 78 56 34 12", "MOV     EAX, 12345678"},
      {M32, "66 B9 34 12", "MOV     CX, 1234"},
      {M64, "49 B8 88 77 66 55 44 33 22 11", "MOV     R8, 1122334455667788"},
      {M64, "BA 01 00 00 00", "MOV     EDX, 00000001"},
      {M32, "C6 00 05", "MOV     BYTE PTR [EAX], 05"},
      {M32, "C6 C0 05", "MOV     AL, 05"},
      {M32, "C6 C8 05", "???     AL, 05"},
      {M32, "C7 00 01 00 00 00", "MOV     DWORD PTR [EAX], 00000001"},
      {M64, "48 C7 C0 FF FF FF FF", "MOV     RAX, FFFFFFFFFFFFFFFF"},
      {M64, "48 C7 C0 FF FF FF 7F", "MOV     RAX, 000000007FFFFFFF"},
      {M32, "C4 00", "LES     EAX, [EAX]"},
      {M32, "66 C5 00", "LDS     AX, [EAX]"},
  });
}

// In these opcodes bits 3 to 5 of the ModRM byte choose the operation. C0 E0 04 has ModRM E0,
// binary 11 100 000, so field 4 selects SHL and the register form names AL; 20 is 00 100 000, the
// same operation on [EAX]. The shift count comes from the opcode: an immediate byte for C0 and C1,
// a literal 1 for D0 and D1, and CL for D2 and D3.
TEST(DisGoldenText, OneByteGroupsAndSizes) {
  // The field also decides whether an immediate follows. F6 C1 01 is TEST and takes a byte, while
  // F6 D0 is NOT and ends after the ModRM byte; F7 TEST reads four bytes, or two under 66. In
  // 64-bit mode the near call FF 10 is QWORD without REX.W, and 66 narrows it to WORD. Far calls
  // and returns carry a size letter after the F, as in CALLFD, CALLFW and CALLFQ.
  RunTable("groups", {
      {M32, "C0 E0 04", "SHL     AL, 04"},
      {M32, "C0 20 04", "SHL     BYTE PTR [EAX], 04"},
      {M32, "C1 20 04", "SHL     DWORD PTR [EAX], 04"},
      {M32, "C1 F8 1F", "SAR     EAX, 1F"},
      {M32, "D0 E0", "SHL     AL, 1"},
      {M32, "D1 20", "SHL     DWORD PTR [EAX], 1"},
      {M64, "48 D1 E0", "SHL     RAX, 1"},
      {M32, "D2 E0", "SHL     AL, CL"},
      {M32, "D3 F8", "SAR     EAX, CL"},
      {M32, "66 D3 00", "ROL     WORD PTR [EAX], CL"},
      {M32, "F6 C1 01", "TEST    CL, 01"},
      {M32, "F6 00 01", "TEST    BYTE PTR [EAX], 01"},
      {M32, "F6 D0", "NOT     AL"},
      {M32, "F6 20", "MUL     BYTE PTR [EAX]"},
      {M32, "F7 C1 01 00 00 00", "TEST    ECX, 00000001"},
      {M32, "66 F7 C1 01 00", "TEST    CX, 0001"},
      {M32, "F7 D8", "NEG     EAX"},
      {M32, "F7 38", "IDIV    DWORD PTR [EAX]"},
      {M64, "48 F7 00 FF FF FF FF", "TEST    QWORD PTR [RAX], FFFFFFFFFFFFFFFF"},
      {M32, "FE C0", "INC     AL"},
      {M32, "FE 08", "DEC     BYTE PTR [EAX]"},
      {M32, "FE 10", "???     BYTE PTR [EAX]"},
      {M32, "FF D0", "CALL    EAX"},
      {M32, "FF 18", "CALLFD  DWORD PTR [EAX]"},
      {M32, "66 FF 18", "CALLFW  WORD PTR [EAX]"},
      {M64, "FF 18", "CALLFQ  QWORD PTR [RAX]"},
      {M64, "FF 10", "CALL    QWORD PTR [RAX]"},
      {M64, "66 FF 10", "CALL    WORD PTR [RAX]"},
      {M32, "FF 28", "JMPF    DWORD PTR [EAX]"},
      {M32, "FF 30", "PUSH    DWORD PTR [EAX]"},
      {M32, "FF 38", "???     DWORD PTR [EAX]"},
      {M32, "FF C0", "INC     EAX"},
      {M64, "48 FF C8", "DEC     RAX"},
  });
}

// Most of these opcodes have no ModRM byte, so the mode and the prefixes alone settle the name. 98
// is CBW, CWDE or CDQE for 16, 32 or 64 bits, and 60 is PUSHAD until 66 makes it PUSHA. In 64-bit
// mode PUSHF, near RET and LEAVE are 64 bits wide without REX.W, whereas the rows for RETFQ, IRETQ
// and CQO need the 48 prefix.
TEST(DisGoldenText, OneByteFixedAndSizedWords) {
  // A repeat prefix is not part of this text: F3 AB reads just STOSD, though the prefix still
  // counts toward the length of 2. ENTER has two immediates, a word and then a byte, so C8 10 00
  // 01 prints 0010, 01.
  RunTable("fixed", {
      {M32, "06", "PUSH    ES"}, {M32, "07", "POP     ES"}, {M32, "0E", "PUSH    CS"},
      {M32, "16", "PUSH    SS"}, {M32, "17", "POP     SS"}, {M32, "1E", "PUSH    DS"},
      {M32, "1F", "POP     DS"}, {M32, "27", "DAA"},         {M32, "2F", "DAS"},
      {M32, "37", "AAA"},         {M32, "3F", "AAS"},         {M32, "60", "PUSHAD"},
      {M32, "66 60", "PUSHA"},    {M16, "61", "POPA"},        {M32, "61", "POPAD"},
      {M32, "6C", "INSB"},        {M32, "6D", "INSD"},        {M32, "66 6D", "INSW"},
      {M32, "6E", "OUTSB"},       {M16, "6F", "OUTSW"},       {M32, "98", "CWDE"},
      {M32, "66 98", "CBW"},      {M64, "48 98", "CDQE"},     {M32, "99", "CDQ"},
      {M64, "48 99", "CQO"},      {M32, "9B", "WAIT"},        {M32, "9C", "PUSHFD"},
      {M64, "9C", "PUSHFQ"},      {M32, "66 9D", "POPFW"},    {M32, "9E", "SAHF"},
      {M32, "9F", "LAHF"},        {M32, "A4", "MOVSB"},       {M32, "A5", "MOVSD"},
      {M32, "66 A5", "MOVSW"},    {M64, "48 A5", "MOVSQ"},    {M32, "A6", "CMPSB"},
      {M32, "A7", "CMPSD"},       {M32, "F3 AB", "STOSD"},    {M32, "AC", "LODSB"},
      {M64, "48 AD", "LODSQ"},    {M32, "AE", "SCASB"},       {M16, "AF", "SCASW"},
      {M32, "C2 08 00", "RETD    0008"}, {M64, "C2 10 00", "RETQ    0010"},
      {M32, "C3", "RETD"},        {M64, "C3", "RETQ"},        {M16, "C3", "RETW"},
      {M32, "C8 10 00 01", "ENTERD  0010, 01"}, {M64, "C8 20 00 00", "ENTERQ  0020, 00"},
      {M32, "C9", "LEAVED"},      {M64, "C9", "LEAVEQ"},      {M32, "CA 04 00", "RETFD   0004"},
      {M32, "CB", "RETFD"},       {M64, "48 CB", "RETFQ"},    {M32, "CF", "IRETD"},
      {M64, "48 CF", "IRETQ"},    {M16, "CF", "IRETW"},       {M32, "CC", "INT3"},
      {M32, "CD 21", "INT     21"}, {M32, "CE", "INTO"},      {M32, "D4 0A", "AAM     0A"},
      {M32, "D5 0A", "AAD     0A"}, {M32, "D6", "SALC"},      {M32, "D7", "XLAT"},
      {M32, "E4 60", "IN      AL, 60"}, {M32, "E5 60", "IN      EAX, 60"},
      {M32, "66 E5 60", "IN      AX, 60"}, {M32, "E6 60", "OUT     60, AL"},
      {M32, "E7 60", "OUT     60, EAX"}, {M32, "EC", "IN      AL, DX"}, {M32, "ED", "IN      EAX, DX"},
      {M32, "EE", "OUT     DX, AL"}, {M32, "66 EF", "OUT     DX, AX"},
      {M32, "F1", "ICEBP"},       {M32, "F4", "HLT"},         {M32, "F5", "CMC"},
      {M32, "F8", "CLC"},         {M32, "F9", "STC"},         {M32, "FA", "CLI"},
      {M32, "FB", "STI"},         {M32, "FC", "CLD"},         {M32, "FD", "STD"},
  });
}

// A far pointer stores its offset first and its selector last: 78 56 34 12 08 00 reads as
// 0008:12345678. The operand size sets the width of the offset, so under 66 only 34 12 belongs to
// it and the instruction is two bytes shorter. The records have no LookupSymbol callback, which
// leaves these targets as numbers, and far branches carry no taken mark.
TEST(DisGoldenText, FarPointersAndMoffs) {
  // For A0 to A3 two sizes act independently. The address size sets how many address bytes follow:
  // eight in 64-bit mode, four in 32-bit mode and two in 16-bit mode, with 67 giving four in
  // 64-bit mode and two in 32-bit mode. The operand size picks the register, so 66 A3 stores AX
  // and still reads a four-byte address.
  RunTable("far/moffs", {
      {M32, "9A 78 56 34 12 08 00", "CALL    0008:12345678"},
      {M32, "66 9A 34 12 08 00", "CALL    0008:1234"},
      {M32, "EA 78 56 34 12 1B 00", "JMP     001B:12345678"},
      {M16, "EA 00 7C 00 00", "JMP     0000:7C00"},
      {M32, "A0 78 56 34 12", "MOV     AL, [12345678]"},
      {M32, "A1 78 56 34 12", "MOV     EAX, [12345678]"},
      {M32, "A2 78 56 34 12", "MOV     [12345678], AL"},
      {M32, "66 A3 78 56 34 12", "MOV     [12345678], AX"},
      {M32, "67 A1 34 12", "MOV     EAX, [1234]"},
      {M16, "A1 34 12", "MOV     AX, [1234]"},
      {M64, "48 A1 88 77 66 55 44 33 22 11", "MOV     RAX, [1122334455667788]"},
      {M64, "67 A0 78 56 34 12", "MOV     AL, [12345678]"},
  });
}

// A target is the address of the next instruction plus the signed displacement: 74 05 gives 0x1002
// + 5 = 0x1007, and EB 80 gives 0x1002 - 0x80 = 0xF82. With a 16-bit operand size it wraps: E8 FD
// EF ends at 0x1003, and adding 0xEFFD gives 0x10000, printed as 0000. LOOP is marked by the
// counter after its decrement, so 1 is not taken and 2 is. The counter's width matters too:
// 0x10000 is nonzero for JECXZ but zero for JCXZ under 67.
TEST(DisGoldenText, RelativeBranchesAndTakenMarks) {
  // Every case sits at 0x1000.
  RunTable("branch", {
      {M32, "74 05", "JE      00001007 ;1", 0x2 | ZF},
      {M32, "74 05", "JE      00001007 ;0"},
      {M32, "75 FE", "JNE     00001000 ;1"},
      {M32, "72 00", "JB      00001002 ;1", CF},
      {M32, "77 00", "JA      00001002 ;0", CF},
      {M32, "7C 00", "JL      00001002 ;1", SF},
      {M32, "7D 00", "JGE     00001002 ;1", SF | OF},
      {M32, "7E 00", "JLE     00001002 ;1", ZF},
      {M32, "7F 00", "JG      00001002 ;0", OF},
      {M32, "7A 00", "JP      00001002 ;1", 0x4},
      {M32, "70 00", "JO      00001002 ;1", OF},
      {M32, "0F 84 00 01 00 00", "JE      00001106 ;0"},
      {M32, "0F 8F 00 01 00 00", "JG      00001106 ;1"},
      {M32, "E8 00 00 00 00", "CALL    00001005 ;1"},
      {M32, "E9 FB FF FF FF", "JMP     00001000 ;1"},
      {M32, "EB 00", "JMP     00001002 ;1"},
      {M32, "EB 80", "JMP     00000F82 ;1"},
      {M64, "E8 00 00 00 00", "CALL    0000000000001005 ;1"},
      {M64, "EB FE", "JMP     0000000000001000 ;1"},
      {M16, "EB 00", "JMP     1002 ;1"},
      {M16, "E8 FD EF", "CALL    0000 ;1"},
      {M32, "66 EB 00", "JMP     1003 ;1"},
      {M32, "E2 FE", "LOOPD   00001000 ;0", 0x2, 1},
      {M32, "E2 FE", "LOOPD   00001000 ;1", 0x2, 2},
      {M32, "E0 FE", "LOOPNED 00001000 ;1", 0x2, 2},
      {M32, "E0 FE", "LOOPNED 00001000 ;0", ZF, 2},
      {M32, "E1 FE", "LOOPED  00001000 ;1", ZF, 2},
      {M32, "E3 00", "JECXZ   00001002 ;1", 0x2, 0},
      {M32, "E3 00", "JECXZ   00001002 ;0", 0x2, 0x10000},
      {M32, "67 E3 00", "JCXZ    00001003 ;1", 0x2, 0x10000},
      {M64, "E2 FE", "LOOPQ   0000000000001000 ;1", 0x2, 0x100000000},
      {M64, "E3 00", "JRCXZ   0000000000001002 ;0", 0x2, 0x100000000},
      {M16, "E2 FE", "LOOPW   1000 ;0", 0x2, 0x10001},
  });
}

// Displacements are printed with a sign and at their encoded width: FE in 8B 46 FE becomes -02,
// and 00 80 after [BX+SI] becomes -8000. Without base and index the same field is an unsigned
// address, as in [9000]. RIP-relative operands are shown resolved, counted from the end of the
// instruction: 8B 05 gives 0x1006 + 0x10 = 0x1016, while C7 05 has four immediate bytes more and
// gives 0x100A + 0x10 = 0x101A.
TEST(DisGoldenText, MemoryForms) {
  // Special register numbers are the edge cases here. SIB index 4 means no index, hence the
  // backspace in [ESP+\b+04] forms, but REX.X turns it into R12, a real index, as 42 8B 04 25
  // shows. R13 shares its low bits with EBP, so it cannot be encoded as a base without a
  // displacement, and 41 8B 45 00 keeps its +00. In 64-bit mode 67 selects the 32-bit registers,
  // giving R13D.
  RunTable("memory", {
      {M16, "8B 02", "MOV     AX, [BP+SI]"},
      {M16, "8B 46 FE", "MOV     AX, [BP-02]"},
      {M16, "8B 06 00 90", "MOV     AX, [9000]"},
      {M16, "8B 87 00 01", "MOV     AX, [BX+0100]"},
      {M16, "8B 80 00 80", "MOV     AX, [BX+SI-8000]"},
      {M16, "66 8B 00", "MOV     EAX, [BX+SI]"},
      {M16, "67 8B 00", "MOV     AX, [EAX]"},
      {M32, "67 8B 00", "MOV     EAX, [BX+SI]"},
      {M32, "8B 04 25 78 56 34 12", "MOV     EAX, [12345678]"},
      {M32, "8B 44 25 08", "MOV     EAX, [EBP+\b+08]"},
      {M32, "8B 04 85 00 10 00 00", "MOV     EAX, [EAX*4+00001000]"},
      {M32, "8B 04 85 00 F0 FF FF", "MOV     EAX, [EAX*4-00001000]"},
      {M32, "8B 4C 24 FC", "MOV     ECX, [ESP+\b-04]"},
      {M32, "8B 84 24 00 01 00 00", "MOV     EAX, [ESP+\b+00000100]"},
      {M32, "8B 44 8D 10", "MOV     EAX, [EBP+ECX*4+10]"},
      {M32, "8B 05 78 56 34 12", "MOV     EAX, [12345678]"},
      {M32, "8B 80 00 00 00 80", "MOV     EAX, [EAX-80000000]"},
      {M64, "8B 05 10 00 00 00", "MOV     EAX, [0000000000001016]"},
      {M64, "C7 05 10 00 00 00 01 00 00 00", "MOV     DWORD PTR [000000000000101A], 00000001"},
      {M64, "67 8B 05 10 00 00 00", "MOV     EAX, [00001017]"},
      {M64, "48 8B 04 24", "MOV     RAX, [RSP+\b]"},
      {M64, "4A 8B 04 E0", "MOV     RAX, [RAX+R12*8]"},
      {M64, "41 8B 45 00", "MOV     EAX, [R13+00]"},
      {M64, "42 8B 04 25 00 10 00 00", "MOV     EAX, [R12+00001000]"},
      {M64, "41 8B 44 25 08", "MOV     EAX, [R13+\b+08]"},
      {M64, "67 41 8B 44 25 08", "MOV     EAX, [R13D+\b+08]"},
      {M64, "4C 8B 00", "MOV     R8, [RAX]"},
      {M64, "44 8B 00", "MOV     R8D, [RAX]"},
      {M64, "67 8B 00", "MOV     EAX, [EAX]"},
      {M64, "8B 84 C8 F0 FF FF FF", "MOV     EAX, [RAX+RCX*8-00000010]"},
  });
}

TEST(DisGoldenText, X87Escapes) {
  // The operand order follows the opcode: D8 C1 adds into ST(0), while DE C1 and the DC register
  // forms put ST(1) first. Encodings that repeat an operation have numbered names of their own, so
  // D9 C9 is FXCH, DD C9 is FXCH4 and DF C8 is FXCH7. A 66 prefix shrinks the saved state, from
  // MEM28 to MEM14 for the environment and from MEM108 to MEM94 for FNSAVE.
  RunTable("x87", {
      {M32, "D8 C1", "FADD    ST(0), ST(1)"},  {M32, "D8 00", "FADD    DWORD PTR [EAX]"},
      {M32, "D8 38", "FDIVR   DWORD PTR [EAX]"}, {M32, "D9 E8", "FLD1"},
      {M32, "D9 C1", "FLD     ST(0), ST(1)"},  {M32, "D9 C9", "FXCH    ST(0), ST(1)"},
      {M32, "D9 D0", "FNOP"},                  {M32, "D9 D1", "???"},
      {M32, "D9 E0", "FCHS"},                  {M32, "D9 E2", "???"},
      {M32, "D9 FF", "FCOS"},                  {M32, "D9 EF", "???"},
      {M32, "D9 20", "FLDENV  MEM28 PTR [EAX]"}, {M32, "66 D9 20", "FLDENV  MEM14 PTR [EAX]"},
      {M32, "D9 30", "FNSTENV MEM28 PTR [EAX]"}, {M32, "D9 28", "FLDCW   [EAX]"},
      {M32, "D9 08", "???"},                   {M32, "D9 38", "FNSTCW  [EAX]"},
      {M32, "D9 18", "FSTP    DWORD PTR [EAX]"}, {M32, "DA E9", "FUCOMPP"},
      {M32, "DA E8", "???"},                   {M32, "DA C1", "FCMOVB  ST(0), ST(1)"},
      {M32, "DA 08", "FIMUL   DWORD PTR [EAX]"}, {M32, "DB E3", "FNINIT"},
      {M32, "DB E4", "FNSETPM"},               {M32, "DB E6", "???"},
      {M32, "DB FC", "FRINT2"},                {M32, "DB F8", "???"},
      {M32, "DB 28", "FLD     TBYTE PTR [EAX]"}, {M32, "DB 08", "FISTTP  DWORD PTR [EAX]"},
      {M32, "DB 20", "???"},                   {M32, "DB E9", "FUCOMI  ST(0), ST(1)"},
      {M32, "DB F1", "FCOMI   ST(0), ST(1)"},  {M32, "DC D0", "FCOM2   ST(0), ST(0)"},
      {M32, "DC D9", "FCOMP3  ST(1), ST(0)"},  {M32, "DC E1", "FSUBR   ST(1), ST(0)"},
      {M32, "DC 00", "FADD    QWORD PTR [EAX]"}, {M32, "DD 38", "FNSTSW  [EAX]"},
      {M32, "DD 30", "FNSAVE  MEM108 PTR [EAX]"}, {M32, "66 DD 30", "FNSAVE  MEM94 PTR [EAX]"},
      {M32, "DD 20", "FRSTOR  MEM108 PTR [EAX]"}, {M32, "DD 08", "FISTTP  QWORD PTR [EAX]"},
      {M32, "DD C1", "FFREE   ST(1)"},         {M32, "DD C9", "FXCH4   ST(1)"},
      {M32, "DD E1", "FUCOM   ST(1), ST(0)"},  {M32, "DD E9", "FUCOMP  ST(1)"},
      {M32, "DD F0", "???"},                   {M32, "DD FC", "FRICHOP"},
      {M32, "DD 28", "???"},                   {M32, "DE D9", "FCOMPP"},
      {M32, "DE D8", "???"},                   {M32, "DE D1", "FCOMP5  ST(1), ST(0)"},
      {M32, "DE C1", "FADDP   ST(1), ST(0)"},  {M32, "DE F9", "FDIVP   ST(1), ST(0)"},
      {M32, "DE 00", "FIADD   WORD PTR [EAX]"}, {M32, "DF E0", "FNSTSW AX"},
      {M32, "DF E1", "FSTDW  AX"},             {M32, "DF E2", "FSTSG  AX"},
      {M32, "DF E3", "???"},                   {M32, "DF C8", "FXCH7   ST(0)"},
      {M32, "DF D1", "FSTP8   ST(1)"},         {M32, "DF D9", "FSTP9   ST(1)"},
      {M32, "DF FC", "FRINEAR"},               {M32, "DF E9", "FUCOMIP ST(0), ST(1)"},
      {M32, "DF 28", "FILD    QWORD PTR [EAX]"}, {M32, "DF 20", "FBLD    TBYTE PTR [EAX]"},
      {M32, "DF 38", "FISTP   QWORD PTR [EAX]"}, {M32, "DF 00", "FILD    WORD PTR [EAX]"},
      {M64, "DD 05 00 00 00 00", "FLD     QWORD PTR [0000000000001006]"},
  });
}

TEST(DisGoldenText, TwoByteIntegerAndSystem) {
  // Moves to and from control registers use the full 64-bit register in 64-bit mode without REX.W.
  // CR8 is reached through REX.R there and through the F0 prefix in 32-bit mode. CMOVcc and SETcc
  // carry the same taken mark as the branches, so 0F 94 C0 needs ZF set to end in ;1. Unassigned
  // opcodes differ in length: 0F B9 takes a ModRM byte, 0F FF and 0F 04 do not.
  RunTable("two-byte", {
      {M32, "0F 00 C0", "SLDT    EAX"},        {M32, "0F 00 D0", "LLDT    AX"},
      {M32, "0F 00 00", "SLDT    [EAX]"},      {M32, "0F 01 C1", "VMCALL ;Intel"},
      {M32, "0F 01 C4", "VMXOFF ;Intel"},      {M32, "0F 01 D8", "VMRUN"},
      {M32, "0F 01 DF", "INVLPGA"},            {M32, "0F 01 F8", "SWAPGS"},
      {M32, "0F 01 F9", "RDTSCP"},             {M32, "0F 01 C0", "SGDT    EAX"},
      {M32, "0F 01 C8", "MONITOR ;Intel"},     {M32, "0F 01 C9", "MWAIT ;Intel"},
      {M32, "0F 01 F0", "LMSW    AX"},         {M32, "0F 01 00", "SGDT    [EAX]"},
      {M32, "0F 01 38", "INVLPG  [EAX]"},      {M32, "0F 02 C1", "LAR     EAX, CX"},
      {M32, "0F 03 00", "LSL     EAX, [EAX]"}, {M32, "0F 05", "SYSCALL"},
      {M32, "0F 06", "CLTS"},                  {M32, "0F 07", "SYSRET"},
      {M32, "0F 08", "INVD"},                  {M32, "0F 09", "WBINVD"},
      {M32, "0F 0B", "UD2"},                   {M32, "0F 0E", "FEMMS"},
      {M32, "0F 30", "WRMSR"},                 {M32, "0F 31", "RDTSC"},
      {M32, "0F 32", "RDMSR"},                 {M32, "0F 33", "RDPMC"},
      {M32, "0F 34", "SYSENTER"},              {M32, "0F 35", "SYSEXIT"},
      {M32, "0F A0", "PUSH    FS"},            {M32, "0F A1", "POP     FS"},
      {M32, "0F A8", "PUSH    GS"},            {M32, "0F A9", "POP     GS"},
      {M32, "0F A2", "CPUID"},                 {M32, "0F AA", "RSM"},
      {M32, "0F 0D 08", "PREFETCH [EAX]"},     {M32, "0F 0D C4", "PREFETCH AH"},
      {M32, "0F 18 08", "PREFETCHT0 [EAX]"},   {M32, "0F 18 00", "PREFETCHNTA [EAX]"},
      {M32, "0F 18 20", "NOP"},                {M32, "0F 1F 00", "NOP"},
      {M32, "0F 1F 44 00 00", "NOP"},          {M32, "66 0F 1F 84 00 00 00 00 00", "NOP"},
      {M32, "F0 0F 20 C0", "MOV     EAX, CR8"}, {M32, "0F 20 C0", "MOV     EAX, CR0"},
      {M64, "0F 20 C0", "MOV     RAX, CR0"},   {M64, "44 0F 20 C0", "MOV     RAX, CR8"},
      {M64, "41 0F 22 D8", "MOV     CR3, R8"},  {M32, "0F 22 D8", "MOV     CR3, EAX"},
      {M32, "0F 21 C8", "MOV     EAX, DR1"},   {M32, "0F 23 F9", "MOV     DR7, ECX"},
      {M32, "0F 24 C0", "MOV     EAX, TR0"},   {M32, "0F 26 D8", "MOV     TR3, EAX"},
      {M32, "0F 44 C1", "CMOVE   EAX, ECX ;1", 0x2 | ZF}, {M32, "0F 44 C1", "CMOVE   EAX, ECX ;0"},
      {M64, "48 0F 4F C1", "CMOVG   RAX, RCX ;1"}, {M32, "0F 42 00", "CMOVB   EAX, [EAX] ;1", CF},
      {M32, "0F 78 C8", "VMREAD  EAX, ECX ;Intel"}, {M32, "0F 78 08", "VMREAD  [EAX], ECX ;Intel"},
      {M64, "48 0F 79 C8", "VMWRITE RCX, RAX ;Intel"}, {M64, "0F 79 04 24", "VMWRITE RAX, [RSP+\b] ;Intel"},
      {M64, "0F 78 C8", "VMREAD  RAX, RCX ;Intel"},  // 64 bits in 64-bit mode without REX.W
      {M32, "0F 94 C0", "SETE    AL ;1", 0x2 | ZF}, {M32, "0F 95 00", "SETNE   [EAX] ;1"},
      {M64, "41 0F 9C C0", "SETL    R8B ;0"},  {M32, "0F A3 C8", "BT      EAX, ECX"},
      {M32, "0F AB 08", "BTS     [EAX], ECX"}, {M32, "0F B3 C8", "BTR     EAX, ECX"},
      {M32, "0F BB C8", "BTC     EAX, ECX"},   {M32, "0F A4 C8 04", "SHLD    EAX, ECX, 04"},
      {M32, "0F AC C8 04", "SHRD    EAX, ECX, 04"}, {M32, "0F A5 C8", "SHLD    EAX, ECX, CL"},
      {M32, "0F AD C8", "SHRD    EAX, ECX, CL"}, {M32, "0F AE F8", "SFENCE"},
      {M32, "0F AE E8", "LFENCE"},             {M32, "0F AE F0", "MFENCE"},
      {M32, "0F AE E0", "???"},                {M32, "0F AE 38", "CLFLUSH [EAX]"},
      {M32, "0F AE 00", "FXSAVE  [EAX]"},      {M32, "0F AE 18", "STMXCSR [EAX]"},
      {M32, "0F AE C0", "FXSAVE  EAX"},        {M64, "48 0F AE C8", "FXRSTOR RAX"},
      {M32, "0F AF C1", "IMUL    EAX, ECX"},   {M32, "0F B0 08", "CMPXCHG [EAX], CL"},
      {M32, "0F B1 08", "CMPXCHG [EAX], ECX"}, {M32, "0F B2 00", "LSS     EAX, [EAX]"},
      {M32, "0F B4 00", "LFS     EAX, [EAX]"}, {M32, "66 0F B5 00", "LGS     AX, [EAX]"},
      {M32, "0F B6 C1", "MOVZX   EAX, CL"},    {M32, "0F B6 00", "MOVZX   EAX, BYTE PTR [EAX]"},
      {M32, "0F B7 C1", "MOVZX   EAX, CX"},    {M32, "0F BF 00", "MOVSX   EAX, WORD PTR [EAX]"},
      {M32, "0F BE C4", "MOVSX   EAX, AH"},    {M64, "40 0F BE C4", "MOVSX   EAX, SPL"},
      {M32, "66 0F BE C1", "MOVSX   AX, CL"},   {M32, "0F BA E0 05", "BT      EAX, 05"},
      {M32, "0F BA F8 05", "BTC     EAX, 05"},  {M32, "0F BA 20 05", "BT      DWORD PTR [EAX], 05"},
      {M32, "0F BA C0 05", "???     EAX, 05"},  {M32, "0F BC C1", "BSF     EAX, ECX"},
      {M32, "0F BD C1", "BSR     EAX, ECX"},   {M32, "0F C0 C8", "XADD    AL, CL"},
      {M32, "0F C1 C8", "XADD    EAX, ECX"},   {M32, "0F C3 08", "MOVNTI  [EAX], ECX"},
      {M64, "48 0F C3 08", "MOVNTI  [RAX], RCX"}, {M32, "0F C7 08", "CMPXCHG8B [EAX]"},
      {M64, "48 0F C7 08", "CMPXCHG16B [RAX]"}, {M32, "66 0F C7 30", "VMCLEAR ;Intel [EAX]"},
      {M32, "F3 0F C7 30", "VMXON ;Intel [EAX]"}, {M32, "0F C7 30", "VMPTRLD ;Intel [EAX]"},
      {M32, "0F C7 38", "VMPTRST ;Intel [EAX]"}, {M32, "F2 0F C7 30", "???     [EAX]"},
      {M32, "0F C7 00", "???     [EAX]"},      {M32, "0F C8", "BSWAP   EAX"},
      {M64, "49 0F C9", "BSWAP   R9"},         {M32, "0F 04", "???"},
      {M32, "0F B9 C0", "???"},                {M32, "0F FF", "???"},
      {M32, "0F A6", "???"},                   {M32, "0F 7A", "???"},
  });
}

// The last of the prefixes 66, F2 and F3 picks the instruction: 66 F2 0F 10 is MOVSD, but F2 66 0F
// 10 is MOVUPD. The operand form matters as well, since 0F 12 C1 is MOVHLPS between registers and
// 0F 12 00 is MOVLPS from memory. REX.R and REX.B reach XMM8 and above, while MMX registers ignore
// them, so 45 0F 0F C1 B4 still names MM0 and MM1.
TEST(DisGoldenText, SimdFamilies) {
  RunTable("simd", {
      {M32, "0F 10 C1", "MOVUPS  XMM0, XMM1"},     {M32, "F3 0F 10 C1", "MOVSS   XMM0, XMM1"},
      {M32, "66 F2 0F 10 C1", "MOVSD   XMM0, XMM1"}, {M32, "F2 66 0F 10 C1", "MOVUPD  XMM0, XMM1"},
      {M32, "0F 11 08", "MOVUPS  [EAX], XMM1"},    {M32, "0F 12 C1", "MOVHLPS XMM0, XMM1"},
      {M32, "0F 12 00", "MOVLPS  XMM0, [EAX]"},    {M32, "F2 0F 12 C1", "MOVDDUP XMM0, XMM1"},
      {M32, "0F 16 C1", "MOVLHPS XMM0, XMM1"},     {M32, "F2 0F 16 C1", "???     XMM0, XMM1"},
      {M32, "66 0F 13 08", "MOVLPD  [EAX], XMM1"}, {M32, "0F 17 08", "MOVHPS  [EAX], XMM1"},
      {M32, "0F 28 C1", "MOVAPS  XMM0, XMM1"},     {M32, "66 0F 29 08", "MOVAPD  [EAX], XMM1"},
      {M32, "0F 2B 08", "MOVNTPS [EAX], XMM1"},    {M32, "66 0F 2E C1", "UCOMISD XMM0, XMM1"},
      {M32, "0F 50 C1", "MOVMSKPS EAX, XMM1"},     {M32, "66 0F 50 C1", "MOVMSKPD EAX, XMM1"},
      {M32, "0F 52 C1", "RSQRTPS XMM0, XMM1"},     {M32, "F3 0F 53 C1", "RCPSS   XMM0, XMM1"},
      {M32, "0F 57 C0", "XORPS   XMM0, XMM0"},     {M32, "F2 0F 59 C1", "MULSD   XMM0, XMM1"},
      {M32, "F2 0F 5B C1", "???     XMM0, XMM1"},   {M32, "F3 0F 5B C1", "CVTTPS2DQ XMM0, XMM1"},
      {M32, "0F 0F C1 B4", "PFMUL   MM0, MM1"},     {M32, "0F 0F C1 00", "???     MM0, MM1"},
      {M32, "0F 0F 48 08 9E", "PFADD   MM1, [EAX+08]"},
      {M32, "66 0F 38 04 C1", "PMADDUBSW XMM0, XMM1 ;Intel"}, {M32, "0F 38 00 C1", "PSHUFB  MM0, MM1 ;Intel"},
      {M32, "0F 38 0C C1", "???"},                 {M32, "66 0F 38 1E 08", "PABSD   XMM1, [EAX] ;Intel"},
      {M32, "66 0F 3A 0F C1 08", "PALIGNR XMM0, XMM1, 08 ;Intel"}, {M32, "66 0F 3A 0E C1 08", "???"},
      {M32, "66 0F 6E C0", "MOVD    XMM0, EAX"},    {M64, "66 48 0F 6E 00", "MOVD    XMM0, QWORD PTR [RAX]"},
      {M32, "0F 6E 00", "MOVD    MM0, DWORD PTR [EAX]"}, {M64, "41 0F 6E C0", "MOVD    MM0, R8D"},
      {M32, "F3 0F 6E C0", "???"},                 {M32, "0F 73 D0 08", "PSRLQ   MM0, 08"},
      {M32, "0F 73 C0 08", "???     MM0, 08"},      {M32, "66 0F 73 F8 08", "PSLLDQ  XMM0, 08"},
      {M32, "0F 71 E1 03", "PSRAW   MM1, 03"},      {M32, "66 0F 72 F1 03", "PSLLD   XMM1, 03"},
      {M32, "0F 6F C1", "MOVQ    MM0, MM1"},      {M32, "F3 0F 6F C1", "MOVDQU  XMM0, XMM1"},
      {M32, "66 0F 6F 00", "MOVDQA  XMM0, [EAX]"}, {M32, "F2 0F 6F C1", "???"},
      {M32, "0F 7E C0", "MOVD    EAX, MM0"},      {M32, "66 0F 7E 00", "MOVD    DWORD PTR [EAX], XMM0"},
      {M32, "F3 0F 7E C1", "MOVQ    XMM0, XMM1"},   {M64, "66 48 0F 7E C0", "MOVD    RAX, XMM0"},
      {M32, "0F 7F 08", "MOVQ    [EAX], MM1"},    {M32, "66 0F 7F 08", "MOVDQA  [EAX], XMM1"},
      {M32, "F3 0F 7F 08", "MOVDQU  [EAX], XMM1"}, {M32, "0F 70 C1 1B", "PSHUFW  MM0, MM1, 1B"},
      {M32, "66 0F 70 C1 1B", "PSHUFD  XMM0, XMM1, 1B"}, {M32, "F2 0F 70 C1 1B", "PSHUFLW XMM0, XMM1, 1B"},
      {M32, "0F EF C0", "PXOR    MM0, MM0"},      {M32, "66 0F EF C0", "PXOR    XMM0, XMM0"},
      {M64, "66 45 0F EF C0", "PXOR    XMM8, XMM8"}, {M32, "66 0F 60 C1", "PUNPCKLBW XMM0, XMM1"},
      {M32, "0F FE C1", "PADDD   MM0, MM1"},      {M32, "66 0F D4 C1", "PADDQ   XMM0, XMM1"},
      {M32, "0F 77", "EMMS"},                      {M32, "0F C2 C1 01", "CMPPS   XMM0, XMM1, 01"},
      {M32, "F2 0F C2 C1 02", "CMPSD   XMM0, XMM1, 02"}, {M32, "0F C4 C1 02", "PINSRW  MM0, ECX, 02"},
      {M32, "66 0F C5 C1 02", "PEXTRW  EAX, XMM1, 02"}, {M32, "0F C6 C1 44", "SHUFPS  XMM0, XMM1, 44"},
      {M32, "66 0F D6 08", "MOVQ    [EAX], XMM1"},  {M32, "F3 0F D6 C1", "MOVQ2DQ XMM0, MM1"},
      {M32, "F2 0F D6 C1", "MOVDQ2Q MM0, XMM1"},    {M32, "0F D6 C1", "???"},
      {M32, "66 0F D7 C1", "PMOVMSKB EAX, XMM1"},   {M32, "0F E7 08", "MOVNTQ  [EAX], MM1"},
      {M32, "66 0F E7 08", "MOVNTDQ [EAX], XMM1"},  {M32, "F2 0F F0 08", "LDDQU   XMM1, [EAX]"},
      {M32, "66 0F F7 C1", "MASKMOVDQU XMM0, XMM1"}, {M32, "0F F7 C1", "MASKMOVQ MM0, MM1"},
      {M32, "0F 2A C1", "CVTPI2PS XMM0, MM1"},      {M32, "F2 0F 2A C1", "CVTSI2SD XMM0, ECX"},
      {M64, "F3 48 0F 2A 00", "CVTSI2SS XMM0, QWORD PTR [RAX]"}, {M32, "0F 2A 00", "CVTPI2PS XMM0, QWORD PTR [EAX]"},
      {M32, "F3 0F 2A 00", "CVTSI2SS XMM0, DWORD PTR [EAX]"}, {M32, "F2 0F 2C C1", "CVTTSD2SI EAX, XMM1"},
      {M64, "F2 48 0F 2D C1", "CVTSD2SI RAX, XMM1"}, {M32, "0F 2D C1", "CVTPS2PI MM0, XMM1"},
      {M32, "66 0F 6C C1", "PUNPCKLQDQ XMM0, XMM1"}, {M32, "F3 0F E6 C1", "CVTDQ2PD XMM0, XMM1"},
      {M32, "0F E6 C1", "???     XMM0, XMM1"},    {M32, "66 0F 7C C1", "HADDPD  XMM0, XMM1"},
      {M32, "F2 0F 7C C1", "HADDPS  XMM0, XMM1"},   {M32, "F2 0F D0 C1", "ADDSUBPS XMM0, XMM1"},
      {M64, "44 0F 28 C1", "MOVAPS  XMM8, XMM1"},   {M64, "41 0F 28 C1", "MOVAPS  XMM0, XMM9"},
      {M64, "45 0F 0F C1 B4", "PFMUL   MM0, MM1"},
  });
}

}  // namespace
