// SHA-256 (FIPS 180-4), for telling a file's bytes apart from others of the
// same size: what a repair journal records of a file before and after.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

using TSha256Digest = std::array<uint8_t, 32>;

class TSha256 {
 public:
  TSha256();
  void Add(const void* data, size_t length);
  TSha256Digest Finish();

 private:
  void Block(const uint8_t* block);
  uint32_t State[8];
  uint8_t Pending[64];
  size_t PendingBytes = 0;
  uint64_t TotalBytes = 0;
};

TSha256Digest Sha256Of(const void* data, size_t length);
