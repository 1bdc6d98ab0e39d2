// Helpers shared by the RAR reader tests: run the reader over archive bytes
// the way the scan driver does and collect what it hands out.
#pragma once

#include <string>
#include <vector>

#include "runtime/rar_reader.h"
#include "runtime/stream.h"
#include "support/rar_builder.h"

struct TRarListed {
  std::u16string Name;
  uint64_t Size = 0;
  TResultCode ExtractRc = 0;
  TRarBytes Data;  // the memory stream's whole content after extraction
};

struct TRarListing {
  TResultCode OpenRc = 0;
  TResultCode EndRc = 0;  // the NextFile result that ended the listing
  std::vector<TRarListed> Members;
  bool Runaway = false;   // NextFile kept answering members past the limit
  bool OverBudget = false;  // the reader kept reading past the read budget
};

// A memory stream that refuses reads once a budget is spent, so a walk that
// circles shows up as a failed test instead of a hang.
class TRarBudgetStream : public TykBasMemoryStream {
 public:
  TResultCode ReadAt(int64_t offset, void* buffer, uint32_t count, uint32_t* outCount,
                     void* reserved) override {
    if (++Reads > Budget) {
      OverBudget = true;
      return RC_READ_FAULT;
    }
    return TykBasMemoryStream::ReadAt(offset, buffer, count, outCount, reserved);
  }
  uint64_t Reads = 0;
  uint64_t Budget = 100000;
  bool OverBudget = false;
};

inline std::u16string RarWiden(const std::string& s) {
  std::u16string out;
  for (unsigned char c : s) out.push_back(c);
  return out;
}

inline void RarLoad(TykBasMemoryStream& stream, const TRarBytes& bytes) {
  if (!bytes.empty()) stream.WriteAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, nullptr);
}

// Lists every member from `source`: size the memory stream as the member's
// size, extract into it, keep its content.
inline TRarListing RarListStream(TykBasSeekableStream& source, size_t limit = 1000) {
  TRarListing listing;
  TRarReader reader;
  listing.OpenRc = reader.Open(&source);
  if (listing.OpenRc < 0) return listing;
  for (;;) {
    char16_t name[RAR_MAX_NAME] = {};
    uint64_t size = 0;
    TResultCode rc = reader.NextFile(name, RAR_MAX_NAME, &size);
    if (rc != 0) {
      listing.EndRc = rc;
      break;
    }
    if (listing.Members.size() >= limit) {
      listing.Runaway = true;
      break;
    }
    TRarListed m;
    m.Name = name;
    m.Size = size;
    TykBasMemoryStream member;
    if (member.SetSize(static_cast<int64_t>(size)) < 0) {
      m.ExtractRc = RC_OUT_OF_MEMORY;
    } else {
      m.ExtractRc = reader.ExtractFile(&member);
      m.Data.assign(member.Data(), member.Data() + member.Size());
    }
    listing.Members.push_back(std::move(m));
  }
  reader.Close();
  return listing;
}

inline TRarListing RarList(const TRarBytes& bytes, size_t limit = 1000) {
  TRarBudgetStream source;
  RarLoad(source, bytes);
  TRarListing listing = RarListStream(source, limit);
  listing.OverBudget = source.OverBudget;
  return listing;
}
