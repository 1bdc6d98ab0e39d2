#include "family_infector.h"

#include <cstring>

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
const char kDownloadText[] = "ToFileA\0http://pepatch.example/d";

constexpr uint32_t kSluginBody = 94691;

void Put(TBytes& b, size_t at, const TBytes& what) {
  if (b.size() < at + what.size()) b.resize(at + what.size());
  std::memcpy(b.data() + at, what.data(), what.size());
}

// Filler that looks like neither pattern.
void Fill(TBytes& b, size_t at, size_t count, uint32_t seed) {
  for (size_t i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    b[at + i] = static_cast<uint8_t>(seed >> 16);
  }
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
  if (entry < 0 || entry + kSluginKeptBytes > static_cast<int64_t>(goat.size())) return false;
  TBytes out = goat;
  const TBytes kept(goat.begin() + entry, goat.begin() + entry + kSluginKeptBytes);
  // The virus's entry code over the host's, filler after it.
  Fill(out, entry, kSluginKeptBytes, 7);
  Put(out, entry, FromHex(kSluginEntry));
  const uint32_t hostEnd = static_cast<uint32_t>(goat.size());
  uint32_t keptAt;
  if (isDll) {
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
  PutLe32(out, t + 24, keptAt);
  *infected = out;
  return true;
}

bool BuildSluginDll(const TBytes& goatDll, TBytes* dll) {
  if (goatDll.size() > 86384) return false;
  TBytes out = goatDll;
  out.resize(0x1B000, 0);
  Put(out, 86384, FromHex(kSluginDllText));
  *dll = out;
  return true;
}

bool InfectPEPatchX(const TBytes& goat, TBytes* infected) {
  TPePatcher p(goat);
  if (!p.Valid() || p.View().Pe32Plus) return false;
  // The repair drops the section and makes its address the image's size:
  // the host's image must end on a section boundary.
  if (AlignUp(p.View().SizeOfImage, p.View().SectionAlignment) != p.View().SizeOfImage) return false;
  TBytes section(510);
  Fill(section, 0, section.size(), 23);
  PutLe32(section, 0, static_cast<uint32_t>(p.View().ImageBase) + p.View().EntryRva);
  Put(section, 96, TBytes(kDownloadText, kDownloadText + 32));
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
  out[0x200 + 340 - 0x100] = 0xC3;
  if (withText) Put(out, 0x200 + 0x300, TBytes(kDownloadText, kDownloadText + 32));
  return out;
}

bool InfectDownadup(const TBytes& goat, bool isDriver, int dllForm, TBytes* infected) {
  if (goat.size() < 1024 + 64) return false;
  TBytes out = goat;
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
  Put(out, entry, FromHex(kBdg3svxEntry));
  *infected = out;
  return true;
}

TBytes BuildCompoundDocument(uint32_t streamBytes) {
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
  PutLe32(out, 0x38, 4096);         // mini stream cutoff
  PutLe32(out, 0x3C, 0xFFFFFFFE);   // no mini FAT
  PutLe32(out, 0x44, 0xFFFFFFFE);   // no DIFAT sectors
  PutLe32(out, 0x4C, 0);            // the FAT is sector 0
  for (size_t at = 0x50; at < 512; at += 4) PutLe32(out, at, 0xFFFFFFFF);
  // FAT (sector 0 at offset 512).
  for (uint32_t i = 0; i < 128; ++i) PutLe32(out, 512 + 4 * i, 0xFFFFFFFF);
  PutLe32(out, 512, 0xFFFFFFFD);
  PutLe32(out, 512 + 4, 0xFFFFFFFE);
  for (uint32_t i = 0; i < streamSectors; ++i)
    PutLe32(out, 512 + 4 * (2 + i), i + 1 == streamSectors ? 0xFFFFFFFE : 3 + i);
  // Directory (sector 1 at offset 1024): the root and one stream.
  auto entry = [&](uint32_t index, const std::u16string& name, uint8_t type, uint32_t child,
                   uint32_t start, uint32_t size) {
    const size_t e = 1024 + 128 * index;
    for (size_t i = 0; i < name.size(); ++i) PutLe16(out, e + 2 * i, name[i]);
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
  for (uint32_t i = 2; i < 4; ++i) {
    PutLe32(out, 1024 + 128 * i + 68, 0xFFFFFFFF);
    PutLe32(out, 1024 + 128 * i + 72, 0xFFFFFFFF);
    PutLe32(out, 1024 + 128 * i + 76, 0xFFFFFFFF);
  }
  return out;
}

bool InfectBeast(const TBytes& document, bool block1, bool block2, TBytes* infected, uint32_t block1At,
                 uint32_t block2At) {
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

}  // namespace family_infector
