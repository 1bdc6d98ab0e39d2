/*
 * Builds small PE files, a compound document and an autorun text in memory and plants in them the
 * marks the removal families look for. The Infect functions take a goat, the clean host file,
 * check that it fits, write a body of pattern bytes and filler, and keep the host's entry or
 * overwritten bytes where the form has a place for them. They set *infected as their last step, so
 * a false answer leaves it untouched. Fill uses fixed seeds, so results repeat from run to run.
 * Filler goes in before patterns and fields, because later writes win.
 */
#include "family_infector.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "pe_builder.h"
#include "x86_emitter.h"

namespace family_infector {

using namespace pe_patcher;

namespace {

// The patterns as the families' checks describe them, written out here on
// their own so the tests do not take them from the code under test.
const char* const kSluginEntry =
    "60E8000000005B81EB1234567883EC748BEC8B8311223344894500" "8B8355667788034500" "89452C8B83";
const char* const kSluginDllText =
    "656C702E646C6C0077733268656C702E646C6C0025733A25733A257300000000504F53543A2573004745543A2573"
    "000025733A25733A25733A25733A61757468";
const char* const kDownadupDriver =
    "8B44240483EC08568B700468283000108D4C240851FF15082000108D54240452FF150420001085F6740756FF1500"
    "2000105E83C408C20400CCCCCCCCCCCCCCCC";
const char* const kDownadupDll[2] = {
    "DB2FFFFF8D4C0124A1000156C883E1FC81F1F8003314088B0D0652EFDEBEFD4C0FAFCEFF351A5B74FF250E5160A1"
    "134821C28ADFFEDD7F1B58D3E289D1160153",
    "B7FF6FFFC1E10403C88D0C89071401C1FF25000154D45903CF0D038BB75FFEFF35000061386A04C1E60321F16800"
    "10D3EA81E2FF06000BDFFFF6DBC2FF1B0157"};
const char* const kBdg3svxEntry = "5589E5FF2541B78E2BE80731010084C00F854EFAFFFFE959FEFFFF83F8020F85";
const char* const kBeastBlock1 = "0200692E65786500433A5C492E455845000000030009000000433A5C492E455845";
const char* const kBeastBlock2 =
    "000000000000A84D40001000000038484000D8294000DC284000042940002C294000124545787465726E616C457863"
    "657074696F6E90558BEC5389D389C2C1EA";

// Bytes InfectSlugin appends to a program, the 128-byte trailer included. The DLL form appends the
// kept bytes and 6000 more instead.
constexpr uint32_t kSluginBody = 94691;

// The four zero bytes at offset 3 are a gap that InfectGaelicum fills with the host's entry RVA.
const char* const kGaelicumEntry = "5260B9" "00000000" "E8000000005F4F6631FF66813F4D5A75F501F989E5894D20FC";

struct TPrependerForm {
  uint32_t Variant;
  // A guest address, not an RVA: SmallProgram takes the image base 0x400000 off it.
  uint32_t Address;
  const char* Code;
  uint32_t HostOffset;   // 0: the "BIN" resource
  // 0 when the variant has no dropper. In the table below, 67 and 69 have one, and these two also
  // carry their host as a resource.
  uint32_t DropperSize;
};
const TPrependerForm kPrependerForms[] = {
    {65, 0x42F200, "629A31FDBC131E38157FDB5270379F5AA46C16659D80B364746E14660964007A", 34553, 0},
    {66, 0x42E200, "3816F57E3177F34A567F46603D5107D6CB6735266587609DCC9FECD4B320173C", 41614, 0},
    {67, 0x401200, "153C2040008D44246850FF154C2040008B1D3820400068A02040008D4C246C51", 0, 335360},
    {68, 0x42F000, "8E923945DD8846D2D8CE6080F63ECAE0E9705F330292745BE1CFB1F22D7D5D1D", 67003, 0},
    {69, 0x401200, "15502040008D44246850FF15582040008B2D4C20400068A82040008D4C246C51", 0, 0x51600},
    {70, 0x440000, "19214F6D29E4FFD63A389894C5DA94AF5525B09A89A91DCD1DD6EBAA30DAC2E2", 71528, 0},
};
// Size is the length of the whole file and Offset the file position of the pattern, so neither
// depends on the sections.
struct TPrependerDllForm {
  uint32_t Size, Offset;
  const char* Bytes;
};
const TPrependerDllForm kPrependerDlls[] = {
    {0x6000, 18896, "63630000FFFFFFFF07000000D7E9EEC5F8E5E3006B65726E656C33322E646C6C"},
    {15875, 0x3400, "DEE9998E6E70C3F3F99B726B59DD0301F7C6FE266E65A64AC8CB701808161B61"},
    {0x51000, 20480, "83ECFC669D6A0C680000000068FFFFFFFF233C24C14424C2A8884C24F20B3C24"},
    {31576, 2224, "5E2A54B2DC3C5432D62A5027D42A5437DA2850A3542AD477D8285472D63A5472"},
    {0x50800, 20480, "03D0C18C24B0FFFFFFCFC18C24F2FFFFFF5C310424C04424F665D38C24A1FFFF"},
    {30288, 20480, "3541768CEA2B3A55766DC174181E604648A13AEA129907706361B636A813E638"},
};

// Indexed by form 0-5 in BuildLuderWorm, which puts the chosen pattern 38 bytes behind the entry.
const char* const kLuderMov[6] = {
    "044180BE45DE058A1E46EB9906D60BD080FB2D7506834D145116CDC2052BFC55",
    "E5B2107B90F818FB99109140673DA3929E1995F47ECBB7F5EF94CF73581A9CA4",
    "DD608A0441007D8BBC058A1E46EBD0330DAC1780FB2D7506834D14A32C9A8505",
    "2DF20E34B05E00058A1E46EBD080FB2D7506834D14B26816CE052BAFD2BD8E82",
    "AA93661D860053ABAC0846F8610F8CB04907907A0F8FA659D69E089F77971232",
    "8DEB30D46E005345309A34F8610F8C3A805C657A0F8FA6F644804D9F77973909"};
// push ebp; mov ebp, esp; push -1; push; push; mov eax, fs:[0]; push eax;
// mov fs:[0], esp; sub esp, 58h; push ebx; push esi; push edi;
// mov [ebp-18h], esp (38 bytes), then call [GetVersion] and what follows.
const char* const kLuderStartup =
    "558BEC6AFF68B870400068D83E400064A100000000506489250000000083EC58535657" "8965E8"
    "FF15A460400033D28AD48915B89041008BC881E1FF000000890DB4904100C1E1";

const char* const kMabezatData = "313631303139373600000074617a6562616d612e646c6c000000005c00000046";
const char* const kMabezatDll = "C3558BEC81EC34030000535657E81809000033DBC745E4C8AF0000891DD45600";
const char* const kMabezatDropper = "5383EC44B823104000B9000000008A1880C305881883C00183C10181F937D100";

// Grows b when the bytes pass its end and never shrinks it: 20 bytes put at 90 into a buffer of
// 100 make it 110 long. Putting at b.size() therefore appends.
void Put(TBytes& b, size_t at, const TBytes& what) {
  if (b.size() < at + what.size()) b.resize(at + what.size());
  std::memcpy(b.data() + at, what.data(), what.size());
}

// Filler that looks like neither pattern.
void Fill(TBytes& b, size_t at, size_t count, uint32_t seed) {
  // Does not grow b, so the caller must size it first. The seed steps modulo 2^32 and bits 16-23
  // give the byte: seed 41 becomes 2294464430, whose byte is 0xC2. The same seed gives the same
  // bytes again.
  for (size_t i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    b[at + i] = static_cast<uint8_t>(seed >> 16);
  }
}

// A program of two sections with nothing to import: a RET at its entry (the
// start of the first), `code` at the guest address `codeAt` (in the first
// section when that is its page, else in a second section there).
TPeBuilder SmallProgram(uint32_t codeAt, const TBytes& code) {
  TPeBuilder pe;
  // Splits the address into page and offset: 0x42F200 gives RVA 0x2F200, page 0x2F000 and offset
  // 0x200. The image base is taken to be 0x400000.
  const uint32_t rva = codeAt - 0x400000;
  const uint32_t page = rva & ~0xFFFu, at = rva & 0xFFFu;
  TBytes text(0x400, 0);
  Fill(text, 1, text.size() - 1, 41);
  text[0] = 0xC3;
  if (page == 0x1000) {
    // Comes after the RET is set, so code meant for address 0x401000 replaces it and becomes the
    // entry code itself.
    Put(text, at, code);
    pe.AddSection(".text", text, 0x1000, 0x60000020);
  } else {
    // The virtual size stretches .text up to the second section's page, so the two follow each
    // other without a gap: for page 0x2F000 it is 0x2E000, from 0x1000 up.
    pe.AddSection(".text", text, page - 0x1000, 0x60000020);
    TBytes data(0x400, 0);
    Fill(data, 0, data.size(), 43);
    Put(data, at, code);
    pe.AddSection(".data", data, 0, 0xC0000040);
    pe.Sections.back().VirtualAddress = page;
  }
  pe.SetEntry(0x1000);
  return pe;
}

// Null for a variant not in the table; the builders then return an empty file.
const TPrependerForm* PrependerForm(uint32_t variant) {
  for (const TPrependerForm& f : kPrependerForms)
    if (f.Variant == variant) return &f;
  return nullptr;
}

// A resource section at `rva` holding one resource of type "BIN", name 103
// (language 0x409) whose data is `host`.
TBytes BinResource(uint32_t rva, const TBytes& host) {
  // The first 0x80 bytes hold three directory levels at 0, 0x18 and 0x30, the data entry at 0x48
  // and the name at 0x58; the host follows from 0x80. The top bit in an entry marks a name string
  // or a subdirectory.
  TBytes r(0x80, 0);
  PutLe16(r, 0x0C, 1);                      // root: one named entry
  PutLe32(r, 0x10, 0x80000000u | 0x58);     //   "BIN"
  PutLe32(r, 0x14, 0x80000000u | 0x18);
  PutLe16(r, 0x18 + 0x0E, 1);               // type: one numbered entry
  PutLe32(r, 0x28, 103);
  PutLe32(r, 0x2C, 0x80000000u | 0x30);
  PutLe16(r, 0x30 + 0x0E, 1);               // name: one language
  PutLe32(r, 0x40, 0x409);
  PutLe32(r, 0x44, 0x48);
  // Unlike the directory offsets, which count from the start of the section, this is an RVA. The
  // section must therefore really be placed at `rva`.
  PutLe32(r, 0x48, rva + 0x80);             // data entry
  PutLe32(r, 0x4C, static_cast<uint32_t>(host.size()));
  // The name is stored as a length in characters and UTF-16 text without a closing zero.
  PutLe16(r, 0x58, 3);
  PutLe16(r, 0x5A, 'B');
  PutLe16(r, 0x5C, 'I');
  PutLe16(r, 0x5E, 'N');
  r.insert(r.end(), host.begin(), host.end());
  return r;
}

}  // namespace

TBytes FromHex(const std::string& hex) {
  TBytes out;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  // Reads two characters at a time. A pair that starts with '?' adds no byte at all, so the bytes
  // behind it move up by one; an odd last digit is dropped, and a character that is no hex digit
  // counts as 0.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == '?') continue;
    out.push_back(static_cast<uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  }
  return out;
}

bool InfectSlugin(const TBytes& goat, bool isDll, TBytes* infected) {
  TPeView v;
  if (!ReadPeView(goat, &v)) return false;
  const int64_t entry = RvaToOffset(goat, v.EntryRva);
  // The whole stretch that is to be kept must lie in the file; an entry that maps to no file
  // offset comes back negative and is refused too.
  if (entry < 0 || entry + kSluginKeptBytes > static_cast<int64_t>(goat.size())) return false;
  TBytes out = goat;
  const TBytes kept(goat.begin() + entry, goat.begin() + entry + kSluginKeptBytes);
  // The virus's entry code over the host's, filler after it.
  Fill(out, entry, kSluginKeptBytes, 7);
  Put(out, entry, FromHex(kSluginEntry));
  const uint32_t hostEnd = static_cast<uint32_t>(goat.size());
  uint32_t keptAt;
  if (isDll) {
    // In the DLL form the kept bytes sit right at the old end of the host, then come 6000 bytes
    // whose last 128 are the trailer.
    keptAt = hostEnd;
    Put(out, keptAt, kept);
    const size_t bodyAt = out.size();
    out.resize(bodyAt + 6000);
    Fill(out, bodyAt, 6000 - 128, 11);
  } else {
    out.resize(hostEnd + kSluginBody);
    Fill(out, hostEnd, kSluginBody, 13);
    out[hostEnd] = 'M';
    out[hostEnd + 1] = 'Z';
    // In a program the kept bytes lie 0x4000 into the appended body, which itself starts with MZ
    // at the host's old end.
    keptAt = hostEnd + 0x4000;
    Put(out, keptAt, kept);
  }
  // The trailer: image base, entry, three filler dwords, the kept bytes'
  // length and offset, filler to 128 bytes.
  const size_t t = out.size() - 128;
  Fill(out, t, 128, 17);
  PutLe32(out, t, static_cast<uint32_t>(v.ImageBase));
  PutLe32(out, t + 4, v.EntryRva);
  PutLe32(out, t + 20, kSluginKeptBytes);
  // A file offset, while the entry at t + 4 is an RVA.
  PutLe32(out, t + 24, keptAt);
  *infected = out;
  return true;
}

bool BuildSluginDll(const TBytes& goatDll, TBytes* dll) {
  // A larger DLL would have its own bytes overwritten by the text at 86384. Smaller ones are
  // filled with zeros up to 0x1B000 = 110592 bytes.
  if (goatDll.size() > 86384) return false;
  TBytes out = goatDll;
  out.resize(0x1B000, 0);
  Put(out, 86384, FromHex(kSluginDllText));
  *dll = out;
  return true;
}

namespace {
// "ToFileA", a zero byte and the test address's first 24 characters.
TBytes PEPatchXDownloadText() {
  // The count 8 takes in the literal's own closing zero, so the text is 8 + 24 = 32 bytes long.
  const std::string text = std::string("ToFileA", 8) + std::string(kPEPatchXTestAddress, 24);
  return TBytes(text.begin(), text.end());
}
}  // namespace

bool InfectPEPatchX(const TBytes& goat, TBytes* infected) {
  TPePatcher p(goat);
  if (!p.Valid() || p.View().Pe32Plus) return false;
  // The repair drops the section and makes its address the image's size:
  // the host's image must end on a section boundary.
  if (AlignUp(p.View().SizeOfImage, p.View().SectionAlignment) != p.View().SizeOfImage) return false;
  TBytes section(510);
  Fill(section, 0, section.size(), 23);
  // The section opens with the host's entry as a full address, image base included. The new entry
  // lies 8 bytes in, behind this dword.
  PutLe32(section, 0, static_cast<uint32_t>(p.View().ImageBase) + p.View().EntryRva);
  Put(section, 96, PEPatchXDownloadText());
  uint32_t rva = 0;
  if (!p.AddSection(".patch", section, 510, 0xE00000E0, &rva) || !p.SetEntryRva(rva + 8)) return false;
  *infected = p.Bytes();
  return true;
}

TBytes BuildPEPatchXPatch(bool withText) {
  // One section of code and data; only the header values and the text count.
  TBytes out(0x800, 0);
  out[0] = 'M';
  out[1] = 'Z';
  PutLe32(out, 0x3C, 0x80);
  PutLe32(out, 0x80, 0x4550);
  PutLe16(out, 0x84, 0x14C);
  PutLe16(out, 0x86, 1);
  PutLe16(out, 0x94, 224);
  PutLe16(out, 0x96, 0x0102);
  const size_t o = 0x98;
  PutLe16(out, o, 0x10B);
  PutLe32(out, o + 16, 340);
  PutLe32(out, o + 28, 0x400000);
  PutLe32(out, o + 32, 0x1000);
  PutLe32(out, o + 36, 0x200);
  PutLe16(out, o + 40, 4);
  PutLe16(out, o + 48, 4);
  PutLe32(out, o + 56, 0x10000);
  PutLe32(out, o + 60, 0x200);
  PutLe16(out, o + 68, 2);
  PutLe32(out, o + 92, 16);
  const size_t s = o + 224;
  const char name[8] = {'.', 't', 'e', 'x', 't', 0, 0, 0};
  std::memcpy(out.data() + s, name, 8);
  PutLe32(out, s + 8, 0x600);
  PutLe32(out, s + 12, 0x100);
  PutLe32(out, s + 16, 0x600);
  PutLe32(out, s + 20, 0x200);
  PutLe32(out, s + 36, 0xE0000060);
  Fill(out, 0x200, 0x600, 29);
  // Entry RVA 340 in a section that starts at RVA 0x100 and file offset 0x200 lies at 0x200 + 340
  // - 0x100 = 0x254. The RET goes in after Fill, which covers this place.
  out[0x200 + 340 - 0x100] = 0xC3;
  if (withText) Put(out, 0x200 + 0x300, PEPatchXDownloadText());
  return out;
}

bool InfectDownadup(const TBytes& goat, bool isDriver, int dllForm, TBytes* infected) {
  if (goat.size() < 1024 + 64) return false;
  TBytes out = goat;
  // The pattern sits at a fixed file offset, whatever section that falls in, and the headers and
  // entry point stay as they were. The driver form ignores dllForm; for a DLL its lowest bit picks
  // the pattern.
  Put(out, 1024, FromHex(isDriver ? kDownadupDriver : kDownadupDll[dllForm & 1]));
  *infected = out;
  return true;
}

bool InfectBDG3SVX(const TBytes& goatDll, TBytes* infected) {
  TPeView v;
  if (!ReadPeView(goatDll, &v)) return false;
  const int64_t entry = RvaToOffset(goatDll, v.EntryRva);
  if (entry < 0 || entry + 32 > static_cast<int64_t>(goatDll.size())) return false;
  TBytes out = goatDll;
  // Overwrites the entry code without saving it, so the host's own bytes are lost in the result.
  Put(out, entry, FromHex(kBdg3svxEntry));
  *infected = out;
  return true;
}

TBytes BuildCompoundDocument(uint32_t streamBytes) {
  // Rounds up to whole sectors: 5000 bytes take 10, which makes a file of 512 * 13 = 6656 bytes.
  // The single FAT sector has 128 entries, two of them used by itself and the directory, so a
  // stream can have at most 126 sectors.
  const uint32_t streamSectors = (streamBytes + 511) / 512;
  TBytes out(512 * (3 + streamSectors), 0);
  const uint8_t magic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(out.data(), magic, 8);
  PutLe16(out, 0x18, 0x3E);
  PutLe16(out, 0x1A, 3);
  PutLe16(out, 0x1C, 0xFFFE);
  PutLe16(out, 0x1E, 9);
  PutLe16(out, 0x20, 6);
  PutLe32(out, 0x2C, 1);            // FAT sectors
  PutLe32(out, 0x30, 1);            // first directory sector
  // A shorter stream would belong in the mini stream, which this document does not have, so
  // streamBytes needs to be at least 4096.
  PutLe32(out, 0x38, 4096);         // mini stream cutoff
  PutLe32(out, 0x3C, 0xFFFFFFFE);   // no mini FAT
  PutLe32(out, 0x44, 0xFFFFFFFE);   // no DIFAT sectors
  PutLe32(out, 0x4C, 0);            // the FAT is sector 0
  for (size_t at = 0x50; at < 512; at += 4) PutLe32(out, at, 0xFFFFFFFF);
  // FAT (sector 0 at offset 512).
  for (uint32_t i = 0; i < 128; ++i) PutLe32(out, 512 + 4 * i, 0xFFFFFFFF);
  // Sector 0 is marked as a FAT sector and sector 1, the directory, as a chain of one.
  PutLe32(out, 512, 0xFFFFFFFD);
  PutLe32(out, 512 + 4, 0xFFFFFFFE);
  // Stream sectors start at 2 and each entry names the next: with 10 sectors, entries 2 to 10 hold
  // 3 to 11, and entry 11 ends the chain.
  for (uint32_t i = 0; i < streamSectors; ++i)
    PutLe32(out, 512 + 4 * (2 + i), i + 1 == streamSectors ? 0xFFFFFFFE : 3 + i);
  // Directory (sector 1 at offset 1024): the root and one stream.
  auto entry = [&](uint32_t index, const std::u16string& name, uint8_t type, uint32_t child,
                   uint32_t start, uint32_t size) {
    const size_t e = 1024 + 128 * index;
    for (size_t i = 0; i < name.size(); ++i) PutLe16(out, e + 2 * i, name[i]);
    // The length is in bytes and counts the closing zero: "Root Entry" has 10 characters and gives
    // 22.
    PutLe16(out, e + 64, static_cast<uint16_t>((name.size() + 1) * 2));
    out[e + 66] = type;
    out[e + 67] = 1;  // black
    PutLe32(out, e + 68, 0xFFFFFFFF);
    PutLe32(out, e + 72, 0xFFFFFFFF);
    PutLe32(out, e + 76, child);
    PutLe32(out, e + 116, start);
    PutLe32(out, e + 120, size);
  };
  entry(0, u"Root Entry", 5, 1, 0xFFFFFFFE, 0);
  entry(1, u"WordDocument", 2, 0xFFFFFFFF, 2, streamBytes);
  // The two unused entries still need "none" as siblings and child, because 0 would name the root
  // entry.
  for (uint32_t i = 2; i < 4; ++i) {
    PutLe32(out, 1024 + 128 * i + 68, 0xFFFFFFFF);
    PutLe32(out, 1024 + 128 * i + 72, 0xFFFFFFFF);
    PutLe32(out, 1024 + 128 * i + 76, 0xFFFFFFFF);
  }
  return out;
}

bool InfectBeast(const TBytes& document, bool block1, bool block2, TBytes* infected, uint32_t block1At,
                 uint32_t block2At) {
  // Both places must fit even when only one block is asked for. With neither, the result is a
  // plain copy of the document.
  if (document.size() < block1At + 36 || document.size() < block2At + 20496) return false;
  TBytes out = document;
  if (block1) {
    Fill(out, block1At, 36, 31);
    Put(out, block1At, FromHex(kBeastBlock1));
  }
  if (block2) {
    Fill(out, block2At, 20496, 37);
    Put(out, block2At, FromHex(kBeastBlock2));
  }
  *infected = out;
  return true;
}

namespace {

// The small programs' code section: 0x700 bytes of NOPs with a RET 0x100
// bytes in (their entry), then 0x100 bytes of zero slack.
TPeTestSection SmallHostCode() {
  TPeTestSection text;
  text.Name = ".text";
  text.Data.assign(0x800, 0);
  std::memset(text.Data.data(), 0x90, 0x700);
  text.Data[0x100] = 0xC3;
  // Smaller than the 0x800 bytes in the file. The 0x100 bytes between are the slack in which
  // InfectLuder puts its stub, and it needs 160.
  text.VirtualSize = 0x700;
  text.Characteristics = 0x60000020;
  return text;
}

}  // namespace

TBytes BuildSmallHost() {
  TPeBuilder pe;
  pe.Sections.push_back(SmallHostCode());
  pe.AddSection(".data", TBytes(0x400, 1), 0, 0xE0000040);
  // The first section loads at 0x1000 and its RET is 0x100 bytes in.
  pe.SetEntry(0x1100);
  return pe.Build();
}

uint32_t CodeSectionIndex(const TPePatcher& p) {
  // Measured by the size in the file, not the virtual size, so an entry in a part with no file
  // bytes belongs to no section and gives UINT32_MAX.
  const auto sections = p.Sections();
  for (uint32_t i = 0; i < sections.size(); ++i)
    if (p.View().EntryRva >= sections[i].VirtualAddress &&
        p.View().EntryRva - sections[i].VirtualAddress < sections[i].SizeOfRawData)
      return i;
  return UINT32_MAX;
}

TBytes BuildSmallHostImporting(const std::vector<const char*>& names, int32_t lfanew) {
  TPeBuilder pe;
  if (lfanew) pe.Lfanew = lfanew;
  pe.Sections.push_back(SmallHostCode());
  // One descriptor (and its zero end), then the lookup and address tables
  // (each with its zero end), the DLL's name and a hint/name entry per name.
  constexpr uint32_t kIdata = 0x2000;
  const uint32_t n = static_cast<uint32_t>(names.size());
  // For two names the lookup table is at 0x28, the address table at 0x38, the DLL name at 0x60 and
  // the hint entries at 0x70 and 0x90. The 40 bytes for the address table hold 10 dwords with the
  // closing zero, so at most 9 names fit.
  const uint32_t lookup = 0x28, iat = 0x28 + 8 * n, dll = 0x50 + 8 * n, hints = dll + 0x10;
  TBytes idata(0x200, 0);
  PutLe32(idata, 0, kIdata + lookup);
  PutLe32(idata, 12, kIdata + dll);
  PutLe32(idata, 16, kIdata + iat);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t entry = hints + 0x20 * i;
    PutLe32(idata, lookup + 4 * i, kIdata + entry);
    PutLe32(idata, iat + 4 * i, kIdata + entry);
    // The two bytes skipped are the hint, left at 0. An entry has 0x20 bytes, so a name can have
    // up to 29 characters.
    std::memcpy(idata.data() + entry + 2, names[i], std::strlen(names[i]) + 1);
  }
  std::memcpy(idata.data() + dll, "KERNEL32.dll", 13);
  pe.AddSection(".idata", idata, 0, 0xC0000040);
  pe.AddSection(".data", TBytes(0x400, 1), 0, 0xE0000040);
  pe.Directories.push_back({1, kIdata, 40});
  // Directory 12 is the address table; its size counts the closing zero entry.
  pe.Directories.push_back({12, kIdata + iat, 4 * (n + 1)});
  pe.SetEntry(0x1100);
  return pe.Build();
}

// These are the two imports InfectHezhi looks up; it refuses a host without them.
TBytes BuildSmallHostWithImports() { return BuildSmallHostImporting({"GetModuleHandleA", "GetProcAddress"}); }

bool InfectGaelicum(const TBytes& goat, TBytes* infected) {
  TPePatcher p(goat);
  if (!p.Valid() || p.View().Pe32Plus) return false;
  TBytes body(kGaelicumBody);
  Fill(body, 0, body.size(), 47);
  TBytes code = FromHex(kGaelicumEntry);
  // Saved before SetEntryRva moves the entry to the body. On a host infected once already, this is
  // the first body's address.
  PutLe32(code, 3, p.View().EntryRva);
  Put(body, 0, code);
  uint32_t rva = 0;
  if (!p.ExtendLastSection(body, &rva) || !p.SetEntryRva(rva) || !p.SetDosWord(50, kGaelicumMark)) return false;
  *infected = p.Bytes();
  return true;
}

TBytes BuildPrependerCarrier(uint32_t variant, const TBytes& host) {
  const TPrependerForm* f = PrependerForm(variant);
  if (!f) return {};
  TPeBuilder pe = SmallProgram(f->Address, FromHex(f->Code));
  if (f->HostOffset == 0) {
    pe.AddSection(".rsrc", BinResource(0x2000, host), 0, 0x40000040);
    // Must be the same RVA that BinResource was given, since the data entry inside holds an
    // absolute RVA. The variants that come here have their code in page 0x1000, so 0x2000 is free.
    pe.Sections.back().VirtualAddress = 0x2000;
    pe.Directories.push_back({2, 0x2000, static_cast<uint32_t>(0x80 + host.size())});
    return pe.Build();
  }
  TBytes out = pe.Build();
  // The host has to start at exactly HostOffset, 34553 for variant 65, so the program in front may
  // be shorter, with filler up to there, but not longer.
  if (out.size() > f->HostOffset) return {};
  const size_t end = out.size();
  out.resize(f->HostOffset);
  Fill(out, end, out.size() - end, 53);
  out.insert(out.end(), host.begin(), host.end());
  return out;
}

TBytes BuildPrependerDropper(uint32_t variant) {
  const TPrependerForm* f = PrependerForm(variant);
  // An unknown variant and one without a dropper both give an empty file.
  if (!f || f->DropperSize == 0) return {};
  TPeBuilder pe = SmallProgram(f->Address, FromHex(f->Code));
  pe.AddSection(".data", TBytes(0x200, 7), 0, 0xC0000040);
  TBytes out = pe.Build();
  const size_t end = out.size();
  out.resize(f->DropperSize);
  Fill(out, end, out.size() - end, 59);
  return out;
}

TBytes BuildPrependerDll(int form) {
  const TPrependerDllForm& f = kPrependerDlls[form % 6];
  TPeBuilder pe;
  pe.Characteristics = 0x2102;
  TBytes text(0x200, 0xC3);
  pe.AddSection(".text", text);
  pe.AddSection(".data", TBytes(0x200, 1), 0, 0xC0000040);
  TBytes out = pe.Build();
  const size_t end = out.size();
  out.resize(f.Size);
  Fill(out, end, out.size() - end, 61);
  // Goes in after the filler, since the offset may lie behind the built sections: form 1 has 15875
  // bytes and its pattern at 0x3400 = 13312.
  Put(out, f.Offset, FromHex(f.Bytes));
  return out;
}

bool InfectLuder(const TBytes& goat, TBytes* infected, uint16_t stampHigh) {
  TPePatcher p(goat);
  if (!p.Valid() || p.View().Pe32Plus) return false;
  const std::vector<TSection> sections = p.Sections();
  if (sections.empty()) return false;
  const TSection& first = sections.front();
  // The first test keeps the unsigned subtraction from wrapping. The slack must hold the 155 bytes
  // of the stub; the small hosts offer 0x800 - 0x700 = 256.
  if (first.SizeOfRawData < first.VirtualSize || first.SizeOfRawData - first.VirtualSize < 160) return false;
  // pushad; mov eax, fs:[0] (16-bit address); ...; the host's entry; ret.
  TBytes stub(155);
  Fill(stub, 0, stub.size(), 67);
  const uint8_t start[] = {0x60, 0x64, 0x67, 0xA1, 0x00, 0x00};
  std::memcpy(stub.data(), start, sizeof start);
  // The host's entry address is the last dword before the RET, at 150 to 153.
  PutLe32(stub, 150, static_cast<uint32_t>(p.View().ImageBase) + p.View().EntryRva);
  stub[154] = 0xC3;
  // The stub starts where the section's virtual size ends: 0x1000 + 0x700 = 0x1700 in a small
  // host.
  const uint32_t stubRva = first.VirtualAddress + first.VirtualSize;
  TBytes out = p.Bytes();
  Put(out, first.PointerToRawData + first.VirtualSize, stub);
  // The stub was written straight into the bytes, so a second patcher is opened over them for the
  // header fields; changes made through p would not be in out.
  TPePatcher q(out);
  if (!q.SetEntryRva(stubRva) || !q.SetTimeDateStamp(static_cast<uint32_t>(stampHigh) << 16 | 1638)) return false;
  *infected = q.Bytes();
  return true;
}

TBytes BuildLuderWorm(int form, uint32_t size) {
  TBytes code;
  // Forms 0-5 get 38 bytes of lead-in starting with 0xB8 and then their pattern. Any other number
  // selects the start-up code, placed right at the entry.
  if (form >= 0 && form < 6) {
    code.assign(38 + 32, 0);
    Fill(code, 0, code.size(), 71);
    code[0] = 0xB8;
    Put(code, 38, FromHex(kLuderMov[form]));
  } else {
    code = FromHex(kLuderStartup);
  }
  TPeBuilder pe;
  TBytes text(0x800, 0);
  Fill(text, 0, text.size(), 73);
  Put(text, 0, code);
  pe.AddSection(".text", text, 0, 0x60000020);
  pe.AddSection(".data", TBytes(0x400, 3), 0, 0xC0000040);
  pe.SetEntry(0x1000);
  TBytes out = pe.Build();
  if (out.size() > size) return {};
  const size_t end = out.size();
  out.resize(size);
  Fill(out, end, out.size() - end, 79);
  return out;
}

bool InfectMabezat(const TBytes& goat, TBytes* infected, uint32_t blockSize) {
  TPeView v;
  if (!ReadPeView(goat, &v) || v.Pe32Plus) return false;
  const uint32_t base = static_cast<uint32_t>(v.ImageBase);
  for (const TSection& s : ReadSections(goat)) {
    if (v.EntryRva < s.VirtualAddress || v.EntryRva - s.VirtualAddress >= s.SizeOfRawData) continue;
    // The block at the start of the entry's section; the entry far enough
    // behind it that the jump there leaves the block's first code alone.
    if (v.EntryRva - s.VirtualAddress < 0x60 || s.SizeOfRawData < kMabezatBlock) return false;
    const size_t low = s.PointerToRawData, entry = s.PointerToRawData + (v.EntryRva - s.VirtualAddress);
    if (entry + 8 > goat.size() || low + kMabezatBlock > goat.size()) return false;
    // A jump over the data block, then the copy of the virus's data.
    const uint32_t lowAddress = base + s.VirtualAddress;
    x86_emitter::TX86Emitter code(lowAddress);
    const auto over = code.Label();
    // The jump takes 5 bytes and the padding brings the code to 0x40, leaving room between for the
    // fields written below.
    code.Jmp(over).Raw(TBytes(0x40 - 5, 0));
    code.Bind(over);
    code.MovImm(x86_emitter::ESI, lowAddress + 0x100)
        .MovImm(x86_emitter::EDI, lowAddress + 0x400)
        .MovImm(x86_emitter::ECX, 16)
        .RepMovsd()
        .Ret();
    if (!code.Resolved()) return false;
    TBytes block(kMabezatBlock);
    Fill(block, 0, block.size(), 83);
    // The code carries zeros from 5 to 0x3F, so the sizes at 19 and 23 and the data at 32 have to
    // be put in after it.
    Put(block, 0, code.Bytes());
    PutLe32(block, 19, static_cast<uint32_t>(goat.size()));
    PutLe32(block, 23, blockSize);
    Put(block, 32, FromHex(kMabezatData));
    // At the entry: mov ebx, low; jmp ebx (and a filler byte).
    x86_emitter::TX86Emitter entryCode(base + v.EntryRva);
    // 5 bytes for the MOV, 2 for the JMP and 1 for the NOP make the 8 bytes that are saved from
    // the entry.
    entryCode.MovImm(x86_emitter::EBX, lowAddress).JmpReg(x86_emitter::EBX).Nop();
    const TBytes stub = entryCode.Bytes();
    TBytes out = goat;
    Put(out, low, block);
    // Must follow the block, which would otherwise overwrite the stub when the entry lies inside
    // it.
    Put(out, entry, stub);
    TBytes virus(0x8000);
    Fill(virus, 0, virus.size(), 89);
    out.insert(out.end(), virus.begin(), virus.end());
    // The saved pieces come from the untouched goat: first the block, at the goat's size + 0x8000,
    // and right behind it the 8 entry bytes.
    out.insert(out.end(), goat.begin() + static_cast<std::ptrdiff_t>(low),
               goat.begin() + static_cast<std::ptrdiff_t>(low + kMabezatBlock));
    out.insert(out.end(), goat.begin() + static_cast<std::ptrdiff_t>(entry),
               goat.begin() + static_cast<std::ptrdiff_t>(entry + 8));
    *infected = out;
    return true;
  }
  return false;
}

TBytes BuildMabezatDll(const TBytes& goatDll) {
  TBytes out;
  // A goat longer than 4096 bytes would lose data to the pattern at that offset, so a small DLL is
  // built in its place. The result has 0x8000 bytes either way.
  if (goatDll.size() <= 4096) {
    out = goatDll;
  } else {
    TPeBuilder pe;
    pe.Characteristics = 0x2102;
    pe.AddSection(".text", TBytes(0x200, 0xC3));
    pe.AddSection(".data", TBytes(0x200, 1), 0, 0xC0000040);
    out = pe.Build();
  }
  const size_t end = out.size();
  out.resize(0x8000);
  Fill(out, end, out.size() - end, 97);
  Put(out, 4096, FromHex(kMabezatDll));
  return out;
}

TBytes BuildMabezatDropper() {
  // Address 0x401000 is also the entry, so the pattern is the first code to run.
  TPeBuilder pe = SmallProgram(0x401000, FromHex(kMabezatDropper));
  pe.AddSection(".data", TBytes(0x200, 5), 0, 0xC0000040);
  return pe.Build();
}

TBytes MabezatAutorun() {
  const std::string text =
      "[AutoRun]\r\nShellExecute=zPharaoh.exe\r\nOpen=zPharaoh.exe\r\nshell\\open\\Command=zPharaoh.exe\r\n"
      "shell\\explore\\Command=zPharaoh.exe\r\n";
  TBytes out(text.begin(), text.end());
  // The text above already has 126 characters; the call holds the file at that exact length if the
  // text is changed.
  out.resize(126, ' ');
  return out;
}


// ---------------------------------------------------------------- tracers

namespace {

using x86_emitter::TX86Emitter;
namespace xr = x86_emitter;

// The byte-XOR decryptor over [from, from + count): MOV ESI; MOV ECX; then
// XOR byte [ESI]; INC ESI; DEC ECX and the closing jump (JNZ, or an endless
// JMP short).
void EmitXorLoop(TX86Emitter& e, uint32_t from, uint32_t count, uint8_t key, bool endless) {
  e.MovImm(xr::ESI, from).MovImm(xr::ECX, count);
  const uint32_t topAt = e.Here();
  const auto top = e.Mark();
  // The endless form stays on one byte: it runs until the step limit.
  e.XorByte(xr::ESI, 0, key).Inc(endless ? xr::EDX : xr::ESI).Dec(xr::ECX);
  if (endless)
    e.Raw({0xEB, static_cast<uint8_t>(topAt - (e.Here() + 2))});
  else
    e.JccShort(xr::JNE, top);
}

// Applying the same key twice gives the bytes back, so this hides at build time what the emitted
// loops uncover when they run.
void XorBytes(TBytes& b, size_t at, size_t count, uint8_t key) {
  for (size_t i = 0; i < count; ++i) b[at + i] ^= key;
}

}  // namespace

uint32_t PariteEncodeEntry(const TBytes& record, uint32_t entry) {
  std::vector<uint8_t> heap;
  // Takes the record's two sets of 8 kept host bytes in turn, 48, 60, 49, 61 and so on, pushing
  // each onto a max-heap. The result depends on this order, because the heap's final layout is
  // read as four dwords. XOR makes the step its own inverse: encoding the result again gives the
  // entry back.
  for (uint32_t n = 0; n < 16; ++n) {
    heap.push_back(record[(n & 1 ? 60 : 48) + n / 2]);
    std::push_heap(heap.begin(), heap.end());
  }
  for (uint32_t k = 0; k < 4; ++k) entry ^= Le32(heap, 4 * k);
  return entry;
}

bool InfectParite(const TBytes& goat, TBytes* infected, const TPariteOptions& o) {
  TPePatcher p(goat);
  if (!p.Valid() || p.View().Pe32Plus) return false;
  const TPeView v = p.View();
  const uint32_t base = static_cast<uint32_t>(v.ImageBase);
  const uint32_t hostEntry = v.EntryRva;
  const int64_t entryAt = RvaToOffset(goat, hostEntry);
  if (entryAt < 0) return false;
  uint32_t rva = 0;
  constexpr uint32_t kSize = 0x400;
  if (!p.AddSection(".vir", TBytes(kSize, 0), 0, 0xE0000020, &rva)) return false;
  TBytes body(kSize, 0);
  Fill(body, 0, body.size(), 61);
  // The decryptor, then the record at the call, then the routine it calls.
  const uint32_t s = base + rva;
  TX86Emitter e(s);
  const uint32_t call = s + 0x20;
  // The 76 bytes of the record and the first 16 of the routine behind it are encrypted; the loops
  // must cover exactly this stretch from the call on.
  const uint32_t crypt = 76 + 16;
  if (o.Loop == TPariteOptions::TLoop::JnzLast || o.EndlessLoop) {
    EmitXorLoop(e, call, crypt, 0x5D, o.EndlessLoop);
  } else {
    // MOV ESI; MOV ECX; TEST ECX, ECX; top: JNZ body; INC EDX; INC EDX;
    // body: XOR byte [ESI]; INC ESI; then TEST ESI, 1; LOOP top (the JNZ
    // at the top falls through on every other pass), or DEC ECX; JNZ top.
    const bool first = o.Loop == TPariteOptions::TLoop::JnzFirst;
    e.MovImm(xr::ESI, call).MovImm(xr::ECX, crypt).Test(xr::ECX, xr::ECX);
    const auto top = e.Mark();
    const auto body = e.Label();
    e.JccShort(xr::JNE, body).Inc(xr::EDX).Inc(xr::EDX);
    e.Bind(body);
    e.XorByte(xr::ESI, 0, 0x5D).Inc(xr::ESI);
    // LOOP leaves the flags alone, so the JNZ at the top sees the result of TEST ESI, 1: an odd
    // address jumps straight to the XOR, an even one passes the two INC EDX first. One byte is
    // decrypted per pass either way.
    if (first)
      e.Raw({0xF7, 0xC6, 0x01, 0x00, 0x00, 0x00}).Loop(top);
    else
      e.Dec(xr::ECX).JccShort(xr::JNE, top);
  }
  // The record has to start at offset 0x20. A shorter decryptor is filled up with NOPs and runs on
  // into it; a longer one is refused.
  if (!e.Resolved() || e.Here() != call) {
    if (e.Here() > call) return false;
    e.Raw(TBytes(call - e.Here(), 0x90));
  }
  Put(body, 0, e.Bytes());
  TBytes record(76, 0);
  record[0] = 0xE8;
  // The CALL returns to offset 5 and 71 bytes from there is offset 76, so it lands on the routine
  // right behind the record.
  PutLe32(record, 1, 76 - 5);
  PutLe32(record, 8, base);
  PutLe32(record, 16, static_cast<uint32_t>(goat.size()));
  PutLe32(record, 20, static_cast<uint32_t>(goat.size()) + 0x1000);
  TBytes out = p.Bytes();
  if (o.Patches) {
    // The virus's jump over the host's entry, and 8 bytes further on.
    const uint32_t at[2] = {static_cast<uint32_t>(entryAt), static_cast<uint32_t>(entryAt) + 0x18};
    // The record keeps each patch's file offset at 44 or 56 and the 8 original bytes at 48 or 60.
    // They are read from the goat, since out is being overwritten.
    for (int i = 0; i < 2; ++i) {
      PutLe32(record, i ? 56 : 44, at[i]);
      std::memcpy(record.data() + (i ? 60 : 48), goat.data() + at[i], 8);
      TBytes patch(8, 0);
      Fill(patch, 0, 8, 67 + i);
      patch[0] = 0xE9;
      std::memcpy(out.data() + at[i], patch.data(), 8);
    }
  }
  const uint32_t kept = o.HostRva.value_or(hostEntry);
  PutLe32(record, 12, kept);
  if (o.EncodeEntry) {
    record[27] = 8;
    // Needs the kept bytes at 48 and 60 in place, as they are the key. This is why the patches are
    // recorded first.
    PutLe32(record, 12, PariteEncodeEntry(record, kept));
  }
  // Applied after the other fields, so a test can replace any of them, even the encoded entry.
  for (const auto& [at, value] : o.Record32) PutLe32(record, at, value);
  Put(body, 0x20, record);
  const TBytes prologue = o.NoPrologue ? TBytes{0x90, 0x90, 0x90, 0x90} : FromHex("558BEC81EC00010000C3");
  Put(body, 0x20 + 76, prologue);
  // Encryption comes last, once the record and routine are complete; a later change to them would
  // be decrypted into something else.
  XorBytes(body, 0x20, crypt, 0x5D);
  const int64_t raw = RvaToOffset(out, rva);
  if (raw < 0) return false;
  std::memcpy(out.data() + raw, body.data(), body.size());
  TPePatcher q(out);
  if (!q.SetEntryRva(rva)) return false;
  *infected = q.Bytes();
  return true;
}

bool InfectPariteDll(const TBytes& goatDll, TBytes* infected) {
  TPePatcher p(goatDll);
  if (!p.Valid()) return false;
  const int64_t at = RvaToOffset(goatDll, p.View().EntryRva);
  if (at < 0 || static_cast<size_t>(at) + 32 > goatDll.size()) return false;
  TBytes out = p.Bytes();
  Put(out, static_cast<size_t>(at), FromHex("807C2408010F858601000060BE2E704400"
                                            "8DBED2"));
  *infected = out;
  return true;
}

bool InfectKriz(const TBytes& goat, TBytes* infected, const TKrizOptions& o) {
  TPePatcher p(goat);
  if (!p.Valid() || p.View().Pe32Plus) return false;
  const TPeView v = p.View();
  const uint32_t base = static_cast<uint32_t>(v.ImageBase);
  constexpr uint32_t kBody = 0x200;
  uint32_t rva = 0;
  if (o.Cave) {
    // With a cave, the body goes over the start of the last section and the file does not grow.
    rva = p.Sections().back().VirtualAddress;
  } else if (!p.ExtendLastSection(TBytes(kBody, 0), &rva)) {
    return false;
  }
  const uint32_t host = base + o.HostRva.value_or(v.EntryRva);
  const uint32_t at = base + rva;
  TX86Emitter e(at);
  if (o.LeadingNop) e.Nop();
  e.Pushfd().Pushad();
  uint32_t cryptFrom = 0;
  if (o.VariantB) {
    // JMP over the text, the first CALL, then a CALL into import thunks.
    e.Raw({0xEB, 0x0C, 0x90, 0x90, 0x90, 0x90, 'C', ':', '\\', 'V', 'I', 'R', 'U', 'S'});
    const auto first = e.Label(), thunks = e.Label();
    e.Call(first).Raw({0xC3});
    e.Bind(first);
    e.Call(thunks);
    cryptFrom = 0;
    const auto sub = e.Label();
    e.MovImm(xr::EBP, host).Call(sub).Mov(xr::EAX, xr::EBP).Raw({0x89, 0x44, 0x24, 0x24, 0xEB, 0x00});
    e.Popad().Popfd().Ret();
    e.Bind(sub);
    e.Ret();
    e.Bind(thunks);
    e.JmpAbsMem(at + 0x1F0).JmpAbsMem(at + 0x1F0).JmpAbsMem(at + 0x1F0);
  } else {
    // The decrypted code follows the loop at once (the hand-over must come
    // within a few steps of leaving it).
    TX86Emitter probe(e.Here());
    EmitXorLoop(probe, 0, 0x40, 0xA7, o.EndlessLoop);
    const uint32_t decrypted = probe.Here();
    EmitXorLoop(e, decrypted, 0x40, 0xA7, o.EndlessLoop);
    cryptFrom = decrypted - at;
    const auto sub = e.Label();
    // PUSHFD and PUSHAD left 4 + 32 = 36 = 0x24 bytes on the stack, so the store to [ESP+0x24]
    // hits the slot that is on top after POPAD and POPFD. The RET then goes to the host.
    e.MovImm(xr::EBP, host).Call(sub).Mov(xr::EAX, xr::EBP).Raw({0x89, 0x44, 0x24, 0x24, 0xEB, 0x00});
    e.Popad().Popfd().Ret();
    e.Bind(sub);
    e.Ret();
  }
  if (!e.Resolved() || e.Bytes().size() > kBody) return false;
  TBytes body(kBody, 0);
  Put(body, 0, e.Bytes());
  // Variant B leaves cryptFrom at 0 and stays plain. In the other form it cannot be 0, because the
  // saving instructions and the loop come first.
  if (cryptFrom) XorBytes(body, cryptFrom, 0x40, 0xA7);
  if (!p.WriteAtRva(rva, body) || !p.SetEntryRva(rva)) return false;
  *infected = p.Bytes();
  return true;
}

std::string KrizTestMarkerSetting() {
  std::string text;
  for (const char* marker : kKrizTestMarkers) text += std::string(marker) + "\n";
  return text;
}

bool InfectKrizDll(const TBytes& goatDll, uint32_t size, int marker, uint32_t markerAt, TBytes* infected) {
  TPePatcher p(goatDll);
  if (!p.Valid() || p.View().Pe32Plus) return false;
  TBytes body(0x200, 0);
  Fill(body, 16, body.size() - 16, 71);
  // CALL a RET: the first RET the trace meets.
  Put(body, 0, {0xE8, 0x03, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90, 0xC3, 0x90, 0x90});
  // A negative marker leaves the body without one. Otherwise markerAt is an offset in the body,
  // and the text goes in with its closing zero.
  if (marker >= 0) {
    const std::string text = kKrizTestMarkers[marker];
    TBytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    Put(body, markerAt, bytes);
  }
  uint32_t rva = 0;
  if (!p.ExtendLastSection(body, &rva) || !p.SetEntryRva(rva)) return false;
  TBytes out = p.Bytes();
  // Only lengthens: a file already larger than size keeps its length.
  if (out.size() < size) out.resize(size, 0);
  *infected = out;
  return true;
}

bool InfectMagistr(const TBytes& goat, TBytes* infected, const TMagistrOptions& o) {
  TPePatcher p(goat);
  if (!p.Valid() || p.View().Pe32Plus) return false;
  const TPeView v = p.View();
  const int64_t entryAt = RvaToOffset(goat, v.EntryRva);
  if (entryAt < 0 || static_cast<size_t>(entryAt) + 512 > goat.size()) return false;
  const bool second = o.Variant == 2;
  const uint32_t displacement = second ? 0x7204 : 0x612C;
  // The CALL's return address. The fixed distances below all count from it, so CallAt can move
  // without changing them.
  const uint32_t capture = o.CallAt + 5;
  // Room for the call's target, rounded up to 0x200: with CallAt 0 the second variant needs 5 +
  // 0x7204 + 1 = 0x720A bytes and gets 0x7400, plus the tail.
  const uint32_t size = AlignUp(capture + displacement + 1, 0x200) + o.Tail;
  TBytes body(size, 0);
  Fill(body, 0, body.size(), 73);
  for (uint32_t i = 0; i < o.CallAt; ++i) body[i] = 0x90;
  Put(body, o.CallAt, {0xE8});
  PutLe32(body, o.CallAt + 1, displacement);
  Put(body, capture, FromHex(second ? "E838550000E8B353000085C07408909090908B642408"
                                    : "0F31E800000000FC588BE881ED0710400085ED7408"));
  if (capture + displacement < body.size()) body[capture + displacement] = 0xC3;
  TBytes host(goat.begin() + entryAt, goat.begin() + entryAt + 512);
  if (second) {
    // The flag stored at 5066 tells which key was used. With Key 0x12345678 and Mask 0x0000FFFF, a
    // clear flag encodes the host with 0x1234A987. The stored key is the plain one in both cases.
    const uint32_t key = o.KeyFlag ? o.Key : o.Key ^ o.Mask;
    for (uint32_t i = 0; i < 512; i += 4) PutLe32(host, i, Le32(host, i) ^ key);
    if (!o.NoKeyInstruction) body[capture + 6434] = 0xBA;
    else body[capture + 6434] = 0xB9;
    PutLe32(body, capture + 6435, o.Key);
    body[capture + 5066] = o.KeyFlag ? 1 : 0;
    PutLe32(body, capture + 9346, o.Mask);
  }
  // The 512 bytes saved here are the same number the filler at the entry overwrites below.
  Put(body, capture + (second ? 25718 : 21640), host);
  body.resize(size);
  uint32_t rva = 0;
  if (!p.ExtendLastSection(body, &rva)) return false;
  TBytes out = p.Bytes();
  // A JMP to the body over the host's first 512 bytes.
  TBytes over(512);
  Fill(over, 0, over.size(), 79);
  over[0] = 0xE9;
  // The entry point in the header stays; the jump leads from the host's entry to the body, counted
  // from the end of its 5 bytes.
  PutLe32(over, 1, rva - (v.EntryRva + 5));
  std::memcpy(out.data() + entryAt, over.data(), over.size());
  *infected = out;
  return true;
}

namespace {

// The fault forms written out on their own (a 32-bit immediate completed
// behind each), and the code around them.
const char* const kElkernFaultA = "64FF31648921BB0000007781C3000001" "0000";
const char* const kElkernFaultB = "64FF3164892181EB0000010081C30000" "0000";
const char* const kElkernFaultC = "64FF3164892181C300000100742B6681" "C3000000000000";
const char* const kVampiroFault = "64FF306489208D85022040008985AE24" "0000";

// A JMP rel32 from a relative address to another.
TBytes JumpBytes(uint32_t from, uint32_t to) {
  TBytes j(5);
  j[0] = 0xE9;
  // From 0x1100 to 0x3000 the displacement is 0x3000 - 0x1105 = 0x1EFB. A target further down
  // wraps modulo 2^32, which the processor reads as a jump back.
  PutLe32(j, 1, to - (from + 5));
  return j;
}

}  // namespace

TBytes ElkernGoat(const TBytes& goat, char variant, bool cave_) {
  TBytes cave = cave_ ? CaveGoat(goat) : NormaliseGoat(goat, 0xE0000000);
  if (variant != 'B' || cave.empty()) return cave;
  TPePatcher p(cave);
  const uint32_t code = CodeSectionIndex(p);
  // Variant B runs from a jump in the host's code, and its body can write the five original bytes
  // back there, so the code section needs the write flag 0x80000000.
  if (code == UINT32_MAX || !p.SetSectionCharacteristics(code, p.Sections()[code].Characteristics | 0x80000000))
    return {};
  return p.Bytes();
}

bool InfectElkern(const TBytes& elkernGoat, char variant, TBytes* infected, bool restores, bool append) {
  TPePatcher p(elkernGoat);
  if (!p.Valid() || p.View().Pe32Plus || p.Sections().empty()) return false;
  const uint32_t base = static_cast<uint32_t>(p.View().ImageBase);
  const uint32_t hostRva = p.View().EntryRva;
  const uint32_t host = base + hostRva;
  const TSection cave = p.Sections().back();
  // The code is emitted for a fixed address before it is written, so this must be where
  // ExtendLastSection will put it: right behind the last section's file bytes.
  const uint32_t bodyRva = append ? cave.VirtualAddress + cave.SizeOfRawData : cave.VirtualAddress;
  const uint32_t v = base + bodyRva;
  using namespace x86_emitter;
  TX86Emitter e(v);
  if (variant == 'A') {
    // CALL over a few bytes to the set-up; the hand-over code 0x80 on.
    auto setup = e.Label();
    e.Call(setup).Raw(TBytes(11, 0x90));
    e.Bind(setup);
    e.Pop(ECX).Xor(ECX, ECX).Raw(FromHex(kElkernFaultA)).Ret();
    e.Raw(TBytes(0x80 - (e.Here() - v), 0x90));
    // CALL next; POP EAX; SUB EAX, imm32 (its short form 2D id); JMP EAX.
    TBytes sub = {0x2D, 0, 0, 0, 0};
    // CALL next at 0x80 pushes v + 0x85, and taking this value off it leaves the host's entry.
    // With the body at 0x403000 and the host at 0x401100 it is 0x1F85.
    PutLe32(sub, 1, v + 0x85 - host);
    e.CallNext().Pop(EAX).Raw(sub).JmpReg(EAX);
  } else if (variant == 'B') {
    TBytes hostBytes(p.Bytes().begin(), p.Bytes().begin());
    const int64_t at = RvaToOffset(p.Bytes(), hostRva);
    if (at < 0) return false;
    // Read before the jump is written over the entry at the end; these are the 5 bytes that jump
    // replaces.
    hostBytes.assign(p.Bytes().begin() + at, p.Bytes().begin() + at + 5);
    // PUSHAD; CALL next; POP EBP; SUB EBP, 6: EBP is the body's base.
    e.Pushad().CallNext().Pop(EBP).SubImm(EBP, 6).Xor(ECX, ECX);
    if (restores) {
      // MOV dword [host], first 4 bytes; MOV byte [host+4], the fifth.
      TBytes mov = {0xC7, 0x05, 0, 0, 0, 0, 0, 0, 0, 0};
      PutLe32(mov, 2, host);
      std::memcpy(mov.data() + 6, hostBytes.data(), 4);
      TBytes movb = {0xC6, 0x05, 0, 0, 0, 0, hostBytes[4]};
      PutLe32(movb, 2, host + 4);
      e.Raw(mov).Raw(movb);
    }
    e.Raw(FromHex(kElkernFaultB)).Ret();
    e.Raw(TBytes(0x60 - (e.Here() - v), 0x90));
    // SUB EBP, 0; ADD EBP, host - base of body; MOV EAX, EBP; JMP EAX.
    e.SubImm(EBP, 0).AddImm(EBP, host - v).Mov(EAX, EBP).JmpReg(EAX);
  } else if (variant == 'C') {
    // CALL next; POP EBP; SUB EBP, 5: EBP is the body's base. The hand-over
    // code lies 576 bytes on and returns to the host through PUSH EBP; RET.
    e.CallNext().Pop(EBP).SubImm(EBP, 5).Xor(ECX, ECX).Raw(FromHex(kElkernFaultC)).Ret();
    e.Raw(TBytes(608 - (e.Here() - v), 0x90));
    e.SubImm(EBP, 0).AddImm(EBP, host - v).Push(EBP).Ret();
  } else {
    return false;
  }
  if (!e.Resolved() || e.Bytes().size() > kElkernBody) return false;
  TBytes body = e.Bytes();
  body.resize(kElkernBody, 0);
  if (append ? !p.ExtendLastSection(body) : !p.WriteAtRva(bodyRva, body)) return false;
  // A and C move the entry point to the body. B keeps the entry point and puts a jump over the
  // host's first 5 bytes.
  if (variant != 'B') {
    if (!p.SetEntryRva(bodyRva)) return false;
  } else if (!p.WriteAtRva(hostRva, JumpBytes(hostRva, bodyRva))) {
    return false;
  }
  *infected = p.Bytes();
  return true;
}

bool InfectVampiro(const TBytes& goat, TBytes* infected) {
  TPePatcher p(goat);
  if (!p.Valid() || p.View().Pe32Plus || p.Sections().empty()) return false;
  const TSection last = p.Sections().back();
  // The body's address is worked out from the section's size in the file, so that size must end on
  // a file alignment boundary.
  if (!(last.Characteristics & 0x80000000) || (last.SizeOfRawData % p.View().FileAlignment) != 0) return false;
  const uint32_t base = static_cast<uint32_t>(p.View().ImageBase);
  const uint32_t hostRva = p.View().EntryRva;
  const uint32_t bodyRva = last.VirtualAddress + last.SizeOfRawData;
  const int64_t at = RvaToOffset(goat, hostRva);
  if (at < 0) return false;
  using namespace x86_emitter;
  TX86Emitter e(base + bodyRva);
  // PUSHFD; PUSHAD; CALL next; POP EBP; SUB EBP, 7: EBP is the body's base.
  e.Pushfd().Pushad().CallNext().Pop(EBP).SubImm(EBP, 7).Xor(EAX, EAX);
  // PUSHFD, PUSHAD and the CALL take 7 bytes, which is what SUB EBP removes. The fault form has to
  // start at exactly this offset, so a change in the lead-in is refused here.
  if (e.Bytes().size() != kVampiroFaultAt) return false;
  e.Raw(FromHex(kVampiroFault));
  // PUSH 0; PUSH 5; LEA EAX, [EBP+bytes]; PUSH EAX; MOV EAX, [EBP+entry].
  e.Raw({0x6A, 0x00, 0x6A, 0x05}).Lea(EAX, EBP, kVampiroBytesAt).Push(EAX).MovLoad(EAX, EBP, kVampiroEntryAt);
  e.Popad().Popfd().Ret();
  TBytes body = e.Bytes();
  body.resize(kVampiroBody, 0);
  // The jump written over the host's entry is 5 bytes long, so 5 bytes are kept, together with the
  // entry RVA.
  std::memcpy(body.data() + kVampiroBytesAt, goat.data() + at, 5);
  PutLe32(body, kVampiroEntryAt, hostRva);
  const uint16_t version = Le16(goat, p.View().OptionalAt + kOptMajorImageVersion);
  // Infection also leaves a mark in the header: the major image version goes up by 16, so 0
  // becomes 16.
  if (!p.ExtendLastSection(body) || !p.WriteAtRva(hostRva, JumpBytes(hostRva, bodyRva)) ||
      !p.SetOptional16(kOptMajorImageVersion, static_cast<uint16_t>(version + 16)))
    return false;
  *infected = p.Bytes();
  return true;
}

uint32_t ImportSlotRva(const TBytes& image, const std::string& dll, const std::string& name) {
  TPeView v;
  if (!ReadPeView(image, &v) || v.Pe32Plus) return 0;
  // Entry 1 of the data directories, the imports, which in a 32-bit optional header start at
  // offset 96. A zero address skips the search and gives 0.
  const uint32_t directory = Le32(image, v.OptionalAt + 96 + 8);
  auto text = [&](uint32_t rva) {
    const int64_t at = RvaToOffset(image, rva);
    std::string out;
    if (at < 0) return out;
    for (size_t i = static_cast<size_t>(at); i < image.size() && image[i]; ++i)
      out += static_cast<char>(std::tolower(image[i]));
    return out;
  };
  std::string wanted;
  // The DLL name is compared in lower case on both sides, while the function name must match
  // exactly.
  for (char c : dll) wanted += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (uint32_t d = directory; directory != 0; d += 20) {
    const int64_t at = RvaToOffset(image, d);
    if (at < 0 || static_cast<size_t>(at) + 20 > image.size()) return 0;
    const uint32_t lookup = Le32(image, static_cast<size_t>(at));
    const uint32_t nameRva = Le32(image, static_cast<size_t>(at) + 12);
    const uint32_t slots = Le32(image, static_cast<size_t>(at) + 16);
    if (nameRva == 0) return 0;
    if (text(nameRva) != wanted) continue;
    for (uint32_t i = 0;; ++i) {
      // The names are read from the lookup table, or from the address table when the descriptor
      // has no lookup table. The answer is a slot in the address table either way: GetProcAddress
      // in the two-import host is at 0x2038 + 4 = 0x203C.
      const int64_t t = RvaToOffset(image, (lookup ? lookup : slots) + 4 * i);
      if (t < 0) return 0;
      const uint32_t entry = Le32(image, static_cast<size_t>(t));
      if (entry == 0) break;
      // The top bit marks an import by number, which has no name to compare.
      if (entry & 0x80000000) continue;
      const int64_t n = RvaToOffset(image, entry + 2);
      if (n < 0) continue;
      if (std::string(reinterpret_cast<const char*>(image.data() + n)) == name) return slots + 4 * i;
    }
  }
  return 0;
}

bool InfectHezhi(const TBytes& goat, TBytes* infected, const THezhiForm& form) {
  TPePatcher p(goat);
  if (!p.Valid() || p.View().Pe32Plus || p.Sections().empty()) return false;
  const uint32_t base = static_cast<uint32_t>(p.View().ImageBase);
  const uint32_t hostRva = p.View().EntryRva;
  const uint32_t host = base + hostRva;
  const uint32_t getModule = ImportSlotRva(goat, "kernel32.dll", "GetModuleHandleA");
  const uint32_t getProc = ImportSlotRva(goat, "kernel32.dll", "GetProcAddress");
  const int64_t hostAt = RvaToOffset(goat, hostRva);
  if (!getModule || !getProc || hostAt < 0 || static_cast<size_t>(hostAt) + 512 > goat.size()) return false;
  const TSection last = p.Sections().back();
  const uint32_t bodyRva = last.VirtualAddress + last.SizeOfRawData;
  const uint32_t v = base + bodyRva;
  // The code must end below 0x300, the strings follow in steps of 16 bytes, the host's 512 bytes
  // lie at 0x400 and the written count at 0x600. The event name can have 15 characters before it
  // runs into the next string.
  constexpr uint32_t kStrings = 0x300, kKept = 0x400;
  const uint32_t kernel32 = v + kStrings, openEvent = kernel32 + 16, eventName = openEvent + 16,
                 writeMemory = eventName + 16;
  using namespace x86_emitter;
  TX86Emitter e(v);
  auto handler = e.Label(), resume = e.Label(), toHost = e.Label();
  // PUSHAD; CALL next; POP EBP; SUB EBP, 6; PUSH handler; then the frame
  // set-up and the jump to 0xFFFFFFFF.
  e.Pushad().CallNext().Pop(EBP).SubImm(EBP, 6);
  // The handler's address is not known yet, so zeros stand here until PutLe32 fills them in below.
  e.Raw({0x68}).Raw(TBytes(4, 0));
  const size_t handlerAt = e.Bytes().size() - 4;
  e.Raw(FromHex("6467FF360000646789260000B8FFFFFFFFFFE0FFE06467A10000"));
  e.Bind(handler);
  const uint32_t handlerVa = e.Here();
  if (form.HandlerReturns) {
    // MOV EAX, [ESP+12] (the context); MOV dword [EAX+0xB8] (its Eip), resume;
    // XOR EAX, EAX (continue execution); RET.
    e.MovLoad(EAX, ESP, 12).Raw({0xC7, 0x80, 0xB8, 0, 0, 0}).Raw(TBytes(4, 0));
  } else {
    auto self = e.Mark();
    e.Jmp(self);
  }
  // Points at the zeros the returning handler stores into Eip. With the endless handler it marks
  // nothing useful, so the patch below depends on HandlerReturns.
  const size_t resumeAt = e.Bytes().size() - 4;
  e.Xor(EAX, EAX).Ret();
  e.Bind(resume);
  const uint32_t resumeVa = e.Here();
  // POP dword FS:[0]; POP ECX (the handler's address).
  e.Raw({0x64, 0x67, 0x8F, 0x06, 0x00, 0x00}).Pop(ECX);
  e.PushImm32(kernel32).CallAbsMem(base + getModule).Mov(ESI, EAX);
  e.PushImm32(openEvent).Push(ESI).CallAbsMem(base + getProc);
  // The arguments go on the stack from last to first. A null answer from OpenEventA jumps to
  // toHost and skips the write.
  e.PushImm32(eventName).PushImm32(0).PushImm32(0x1F0003).CallReg(EAX);
  e.Test(EAX, EAX).Jcc(JE, toHost);
  e.PushImm32(writeMemory).Push(ESI).CallAbsMem(base + getProc);
  // WriteProcessMemory on the current process, 0xFFFFFFFF, copies the kept bytes back to the
  // host's entry, after which the jump at toHost can run them.
  e.PushImm32(form.BytesWrittenPointer ? v + kKept + 0x200 : 0)
      .PushImm32(form.WriteSize)
      .PushImm32(v + kKept)
      .PushImm32(host)
      .PushImm32(0xFFFFFFFF)
      .CallReg(EAX);
  e.Bind(toHost);
  e.Popad().Jmp(host);
  if (!e.Resolved() || e.Bytes().size() > kStrings) return false;
  TBytes body = e.Bytes();
  PutLe32(body, handlerAt, handlerVa);
  if (form.HandlerReturns) PutLe32(body, resumeAt, resumeVa);
  body.resize(kHezhiBody, 0);
  auto putText = [&](uint32_t va, const std::string& t) {
    // Copies the closing zero along with the text.
    std::memcpy(body.data() + (va - v), t.c_str(), t.size() + 1);
  };
  putText(kernel32, "kernel32.dll");
  putText(openEvent, "OpenEventA");
  putText(eventName, form.EventName);
  putText(writeMemory, "WriteProcessMemory");
  std::memcpy(body.data() + kKept, goat.data() + hostAt, 512);
  // The host's first 512 entry bytes overwritten (a jump to the body first
  // when the entry point stays).
  TBytes over(512, 0xCC);
  // Over a moved entry point the 512 bytes stay plain 0xCC filler. Otherwise the first 5 become
  // the jump, since execution still starts there.
  if (!form.MoveEntry) {
    const TBytes jump = JumpBytes(hostRva, bodyRva);
    std::copy(jump.begin(), jump.end(), over.begin());
  }
  if (!p.ExtendLastSection(body) || !p.WriteAtRva(hostRva, over)) return false;
  if (form.MoveEntry && !p.SetEntryRva(bodyRva)) return false;
  *infected = p.Bytes();
  return true;
}

}  // namespace family_infector
