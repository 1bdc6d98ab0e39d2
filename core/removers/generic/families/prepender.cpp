// Win32/Prepender: the virus program is put in front of the host, which
// follows it at a fixed file offset per variant or is carried as a "BIN"
// resource (the virus then also leaves a companion copy beside the file).
// The program is run to its entry point, where the variant is known by code
// at fixed addresses of its image; the repair moves the host to the start
// of the file and cuts the rest. Its dropped DLLs and its "_desktop.ini"
// date marks are deleted.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "families/families.h"
#include "families/family_installs.h"
#include "remover/framework/descriptor.h"
#include "platform/le_bytes.h"
#include "remover/scan/pe_image.h"
#include "remover/framework/remover.h"
#include "remover/framework/text_helpers.h"
#include "runtime/file.h"
#include "runtime/file_security.h"
#include "runtime/stream.h"

const TDropSignature PrependerDlls[PREPENDER_DLL_FORMS] = {
    {0x6000, 18896, "63630000FFFFFFFF07000000D7E9EEC5F8E5E3006B65726E656C33322E646C6C"},
    {15875, 0x3400, "DEE9998E6E70C3F3F99B726B59DD0301F7C6FE266E65A64AC8CB701808161B61"},
    {0x51000, 20480, "83ECFC669D6A0C680000000068FFFFFFFF233C24C14424C2A8884C24F20B3C24"},
    {31576, 2224, "5E2A54B2DC3C5432D62A5027D42A5437DA2850A3542AD477D8285472D63A5472"},
    {0x50800, 20480, "03D0C18C24B0FFFFFFCFC18C24F2FFFFFF5C310424C04424F665D38C24A1FFFF"},
    {30288, 20480, "3541768CEA2B3A55766DC174181E604648A13AEA129907706361B636A813E638"},
};

const TPrependerVariant PrependerVariants[PREPENDER_VARIANTS] = {
    {0x42F200, "629A31FDBC131E38157FDB5270379F5AA46C16659D80B364746E14660964007A", 65, 34553, 0},
    {0x42E200, "3816F57E3177F34A567F46603D5107D6CB6735266587609DCC9FECD4B320173C", 66, 41614, 0},
    {0x401200, "153C2040008D44246850FF154C2040008B1D3820400068A02040008D4C246C51", 67, 0, 335360},
    {0x42F000, "8E923945DD8846D2D8CE6080F63ECAE0E9705F330292745BE1CFB1F22D7D5D1D", 68, 67003, 0},
    {0x401200, "15502040008D44246850FF15582040008B2D4C20400068A82040008D4C246C51", 69, 0, 0x51600},
    {0x440000, "19214F6D29E4FFD63A389894C5DA94AF5525B09A89A91DCD1DD6EBAA30DAC2E2", 70, 71528, 0},
};

namespace {

TPrependerDescriptor* State(TRemoverEx* remover) { return static_cast<TPrependerDescriptor*>(remover->Descriptor); }

constexpr uint32_t kChunk = 4096;

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Whether `length` bytes of `a` at aOffset equal those of `b` at bOffset;
// false on any read that comes back short.
bool SameBytes(TykBasSeekableStream* a, uint64_t aOffset, TykBasSeekableStream* b, uint64_t bOffset,
               uint64_t length) {
  std::unique_ptr<uint8_t[]> x(new (std::nothrow) uint8_t[kChunk]), y(new (std::nothrow) uint8_t[kChunk]);
  if (!x || !y) return false;
  for (uint64_t done = 0; done < length;) {
    const uint32_t n = static_cast<uint32_t>(length - done < kChunk ? length - done : kChunk);
    if (!StreamReadExact(a, aOffset + done, x.get(), n) || !StreamReadExact(b, bOffset + done, y.get(), n) ||
        std::memcmp(x.get(), y.get(), n) != 0)
      return false;
    done += n;
  }
  return true;
}

// Whether the companion beside the file is the virus's: the host it
// carries, extracted, or a copy of the infected file itself. Read before
// the repair changes a byte of `file`.
bool IsCompanion(const std::u16string& companion, TykBasSeekableStream* file, uint64_t hostOffset,
                 uint64_t hostLength) {
  TykBasFile other;
  if (other.Open(companion.c_str(), TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_READ, 0) < 0) return false;
  int64_t size = 0, fileSize = 0;
  bool same = false;
  if (other.GetSize(&size) >= 0 && file->GetSize(&fileSize) >= 0 && size > 0) {
    const uint64_t n = static_cast<uint64_t>(size);
    if (n == hostLength) same = SameBytes(&other, 0, file, hostOffset, n);
    if (!same && size == fileSize) same = SameBytes(&other, 0, file, 0, n);
  }
  other.Close();
  return same;
}

// Whether the bytes at `offset` begin a program (no DLL) whose headers
// read and whose entry point lies in a section.
bool IsProgramAt(TykBasSeekableStream* file, uint64_t offset, uint64_t length) {
  constexpr uint32_t kHead = 0x10000;
  const uint32_t n = static_cast<uint32_t>(length < kHead ? length : kHead);
  std::unique_ptr<uint8_t[]> head(new (std::nothrow) uint8_t[n]);
  if (!head || !StreamReadExact(file, offset, head.get(), n)) return false;
  TykBasMemoryStream stream;
  stream.AttachBuffer(head.get(), n, n);
  std::unique_ptr<TImageDosHeader> dos;
  std::unique_ptr<TImageFileHeader> fileHeader;
  std::unique_ptr<TImageOptionalHeader> optional;
  std::unique_ptr<TImageSectionHeader[]> sections;
  if (ReadPeHeaders(&stream, dos, fileHeader, optional, sections) < 0) return false;
  if (fileHeader->Characteristics & IMAGE_FILE_DLL) return false;
  return IsEntryInImage({dos.get(), fileHeader.get(), optional.get(), sections.get()},
                        optional->AddressOfEntryPoint);
}

}  // namespace

bool Prepender_IsDateMark(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 8 || length > PREPENDER_DESKTOP_INI_MAX) return false;
  size_t i = 0;
  for (; i < 4; ++i)
    if (!IsDigit(bytes[i])) return false;
  for (int part = 0; part < 2; ++part) {
    if (i >= length || bytes[i++] != '-') return false;
    size_t digits = 0;
    while (i < length && IsDigit(bytes[i]) && digits < 2) ++i, ++digits;
    if (digits == 0) return false;
  }
  return i == length;
}

std::u16string Prepender_CompanionPath(const char16_t* path) {
  if (!path) return {};
  const std::u16string full(path);
  const size_t nameAt = static_cast<size_t>(GetFileNamePart(path) - path);
  for (size_t i = nameAt; i + 4 <= full.size(); ++i) {
    if (full[i] == u'.' && FoldAscii(full[i + 1]) == u'E' && FoldAscii(full[i + 2]) == u'X' &&
        FoldAscii(full[i + 3]) == u'E') {
      // A name that is only its extension leaves no program name before the blank.
      if (i == nameAt) return {};
      return full.substr(0, i) + u" " + full.substr(i);
    }
  }
  return {};
}

bool Prepender_MatchBySize(TykBasSeekableStream* file) {
  return MatchDropSignature(file, PrependerDlls, PREPENDER_DLL_FORMS);
}

void Prepender_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor) {
  switch (remover->FileKind) {
    case FK_OTHER: {
      // Only the virus's own date mark: a user's file of that name is kept.
      const char16_t* name = GetFileNamePart(remover->Path);
      if (std::u16string_view(name) != u"_desktop.ini" || remover->FileSize > PREPENDER_DESKTOP_INI_MAX) return;
      uint8_t text[PREPENDER_DESKTOP_INI_MAX];
      const uint32_t n = static_cast<uint32_t>(remover->FileSize);
      if (StreamReadExact(descriptor->File, 0, text, n) && Prepender_IsDateMark(text, n))
        descriptor->Action = RM_ACTION_DELETE;
      return;
    }
    case FK_PE_DLL:
      if (Prepender_MatchBySize(descriptor->File)) descriptor->Action = RM_ACTION_DELETE;
      return;
    case FK_PE_EXE:
      descriptor->Action = RM_ACTION_EMULATE;
      return;
    default:
      return;
  }
}

bool Prepender_FindBinResource(TRemoverEx* remover) {
  const uint32_t entry = remover->FindImageResource(TResourceKey::Name(PREPENDER_RESOURCE_TYPE),
                                                    TResourceKey::Number(PREPENDER_RESOURCE_NAME));
  if (entry == 0) return false;
  uint8_t record[8];
  if (remover->ReadGuestMemory(entry, record, sizeof record) != sizeof record) return false;
  const uint32_t rva = LoadLe32(record), size = LoadLe32(record + 4);
  if (size == 0 || uint64_t{remover->ImageBase} + rva > UINT32_MAX) return false;
  // The whole host must be file bytes of one section.
  const uint32_t offset = remover->VaToFileSpan(remover->ImageBase + rva, size);
  if (offset == RM_NO_FILE_OFFSET) return false;
  TPrependerDescriptor* state = State(remover);
  state->HostOffset = offset;
  state->HostLength = size;
  return true;
}

bool Prepender_OnEntryPoint(TRemoverEx* remover) {
  if (!remover->FileHeader || !remover->Sections || remover->FileHeader->NumberOfSections < 2) return false;
  TPrependerDescriptor* state = State(remover);
  state->HostOffset = 0;
  state->HostLength = 0;
  state->DeleteCompanion = 0;
  for (const TPrependerVariant& v : PrependerVariants) {
    uint8_t code[32];
    if (remover->ReadGuestMemory(v.Address, code, sizeof code) != sizeof code ||
        !MatchHexSignature(code, sizeof code, v.Signature))
      continue;
    // A later match stands on its own.
    state->Variant = v.Variant;
    state->HostOffset = 0;
    state->HostLength = 0;
    state->DeleteCompanion = 0;
    if (v.HostOffset) {
      state->HostOffset = v.HostOffset;
    } else if (remover->FileSize == v.DropperSize) {
      state->HostOffset = remover->FileSize;  // nothing carried: the dropper
    } else if (Prepender_FindBinResource(remover)) {
      state->DeleteCompanion = 1;
    }
  }
  TRemoverDescriptor* d = remover->Descriptor;
  const uint64_t size = remover->FileSize;
  if (state->HostOffset == 0) return false;
  if (state->HostOffset == size && state->HostLength == 0) {
    d->Action = RM_ACTION_DELETE;
    d->Status = FS_INFECTED;
    return false;
  }
  // Infected; repairable only when a whole program follows where the
  // variant keeps it.
  d->Status = FS_CANT_CLEAN;
  if (state->HostOffset >= size || state->HostLength > size - state->HostOffset) return false;
  uint8_t mark[4];
  if (StreamReadExact(d->File, state->HostOffset, mark, sizeof mark) && mark[0] == 'M' && mark[1] == 'Z')
    d->Status = FS_INFECTED;
  return false;
}

TResultCode Prepender_Clean(TRemoverEx* remover, TykBasFile* file) {
  const TPrependerDescriptor* state = State(remover);
  int64_t fileSize = 0;
  TResultCode rc = file->GetSize(&fileSize);
  if (rc < 0) return rc;
  const uint64_t size = static_cast<uint64_t>(fileSize);
  // Checked again on the file the repair works on.
  if (state->HostOffset == 0 || state->HostOffset >= size || state->HostLength > size - state->HostOffset)
    return RC_CANNOT_CLEAN;
  const uint64_t length = state->HostLength ? state->HostLength : size - state->HostOffset;

  // The companion is judged while the file still holds what it carried.
  std::u16string companion;
  if (state->DeleteCompanion) {
    companion = Prepender_CompanionPath(remover->Path);
    if (!companion.empty() && !IsCompanion(companion, file, state->HostOffset, length)) companion.clear();
  }

  // The host must read as a program (the scan driver keeps no repair that
  // turns a program into something else): judged before the first write,
  // so a refusal leaves the file and the companion as they were.
  if (!IsProgramAt(file, state->HostOffset, length)) return RC_CANNOT_CLEAN;

  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunk]);
  if (!buffer) return RC_OUT_OF_MEMORY;
  // The host lies behind its destination: a forward copy never reads a
  // byte it has already overwritten. Every read must be whole: a short one
  // is a failed repair, not the end of the host.
  for (uint64_t done = 0; done < length;) {
    const uint32_t n = static_cast<uint32_t>(length - done < kChunk ? length - done : kChunk);
    if (!StreamReadExact(file, state->HostOffset + done, buffer.get(), n)) return RC_READ_FAULT;
    rc = StreamWriteExact(file, static_cast<int64_t>(done), buffer.get(), n);
    if (rc < 0) return rc;
    done += n;
  }
  rc = file->SetSize(static_cast<int64_t>(length));
  if (rc < 0) return rc;
  // The companion goes only once the repaired program has landed: the
  // write-back deletes it and reports it on its own line.
  if (!companion.empty()) remover->CompanionsToDelete.push_back(companion);
  return rc;
}

// The installed form.
namespace {
constexpr TRemoverDescriptor kPrependerForm{.Size = sizeof(TPrependerDescriptor), .StepLimit = 1,
                                            .CheckSystem = ReturnSuccess, .CheckFile = Prepender_CheckFile,
                                            .OnEntryPoint = Prepender_OnEntryPoint, .Clean = Prepender_Clean};
}  // namespace

PURGIX_FAMILY_ROW(13, Prepender, u"Win32/Prepender", u"zqprepnd", "RemoverPrepender");
TResultCode Prepender_Install(TRemoverEx* remover) {
  return InstallFamily<TPrependerDescriptor>(remover, kPrependerForm, LIVE_CHECK_PREPENDER);
}
