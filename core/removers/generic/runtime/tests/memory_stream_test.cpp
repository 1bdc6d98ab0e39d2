#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/stream.h"

namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t first = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

TEST(MemoryStream, GrowthStartsAt1024AndDoubles) {
  TykBasMemoryStream s;
  auto data = Bytes(10);
  uint32_t out = 0;
  ASSERT_EQ(s.WriteAt(0, data.data(), 10, &out, nullptr), 0);
  EXPECT_EQ(out, 10u);
  EXPECT_EQ(s.Capacity(), 1024);
  EXPECT_EQ(s.Size(), 10);
  auto more = Bytes(15);
  ASSERT_EQ(s.WriteAt(1010, more.data(), 15, &out, nullptr), 0);  // ends at 1025
  EXPECT_EQ(s.Capacity(), 2048);
  EXPECT_EQ(s.Size(), 1025);
  EXPECT_EQ(std::memcmp(s.Data(), data.data(), 10), 0) << "growth must keep old bytes";
  for (int i = 10; i < 1010; ++i) ASSERT_EQ(s.Data()[i], 0) << "gap is zero-filled";
}

struct ReadCase {
  int64_t offset;
  uint32_t count;
  bool withOut;
  TResultCode expected;
  uint32_t expectedOut;
};

TEST(MemoryStream, ReadAtTable) {
  const ReadCase cases[] = {
      {0, 10, true, 0, 10},  {8, 4, true, RC_PARTIAL_READ, 2}, {10, 4, true, RC_END_OF_DATA, 0},
      {8, 4, false, RC_END_OF_DATA, 0}, {11, 1, true, RC_END_OF_DATA, 0},
      {10, 0, true, 0, 0},   {-1, 1, true, RC_END_OF_DATA, 0}, {9, 1, false, 0, 0},
  };
  for (const ReadCase& c : cases) {
    TykBasMemoryStream s;
    auto data = Bytes(10);
    ASSERT_EQ(s.WriteAt(0, data.data(), 10, nullptr, nullptr), 0);
    uint8_t buf[16] = {};
    uint32_t out = 0;
    TResultCode rc = s.ReadAt(c.offset, buf, c.count, c.withOut ? &out : nullptr, nullptr);
    EXPECT_EQ(rc, c.expected) << "offset " << c.offset << " count " << c.count;
    if (c.withOut) {
      EXPECT_EQ(out, c.expectedOut) << "offset " << c.offset;
    }
    if (rc >= 0 && c.count && c.offset >= 0) {
      EXPECT_EQ(buf[0], data[c.offset]);
    }
  }
}

TEST(MemoryStream, SequentialReadAdvancesByPartialCount) {
  TykBasMemoryStream s;
  auto data = Bytes(10);
  ASSERT_EQ(s.Write(data.data(), 10, nullptr, nullptr), 0);
  int64_t pos = -1;
  s.GetPosition(&pos);
  EXPECT_EQ(pos, 10);
  ASSERT_EQ(s.Seek(8, 0), 0);
  uint8_t buf[4];
  uint32_t out = 0;
  EXPECT_EQ(s.Read(buf, 4, &out, nullptr), RC_PARTIAL_READ);
  s.GetPosition(&pos);
  EXPECT_EQ(pos, 10);
  EXPECT_EQ(s.Read(buf, 4, &out, nullptr), RC_END_OF_DATA);
  s.GetPosition(&pos);
  EXPECT_EQ(pos, 10) << "a failed read does not move the position";
}

TEST(MemoryStream, SeekTable) {
  struct SeekCase {
    int64_t offset;
    uint32_t origin;
    TResultCode expected;
    int64_t position;  // from a start position of 5 in a 10-byte stream
  } const cases[] = {
      {0, 0, 0, 0},   {3, 1, 0, 8},  {-2, 2, 0, 8},  {4, 2, 0, 14},  {-1, 0, RC_NEGATIVE_SEEK, 5},
      {-6, 1, RC_NEGATIVE_SEEK, 5},  {0, 7, RC_INVALID_PARAMETER, 5}, {-11, 2, RC_NEGATIVE_SEEK, 5},
      {INT64_MAX, 1, RC_NEGATIVE_SEEK, 5},
  };
  for (const SeekCase& c : cases) {
    TykBasMemoryStream s;
    auto data = Bytes(10);
    s.WriteAt(0, data.data(), 10, nullptr, nullptr);
    ASSERT_EQ(s.Seek(5, 0), 0);
    EXPECT_EQ(s.Seek(c.offset, c.origin), c.expected) << c.offset << "/" << c.origin;
    int64_t pos;
    s.GetPosition(&pos);
    EXPECT_EQ(pos, c.position) << c.offset << "/" << c.origin;
  }
}

TEST(MemoryStream, SetSizePullsPositionBack) {
  TykBasMemoryStream s;
  auto data = Bytes(10);
  s.WriteAt(0, data.data(), 10, nullptr, nullptr);
  s.Seek(9, 0);
  ASSERT_EQ(s.SetSize(4), 0);
  int64_t pos, size;
  s.GetPosition(&pos);
  s.GetSize(&size);
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(size, 4);
  ASSERT_EQ(s.SetSize(3000), 0);
  EXPECT_GE(s.Capacity(), 3000);
  EXPECT_EQ(s.Data()[3], data[3]);
  EXPECT_EQ(s.Data()[2999], 0);
}

TEST(MemoryStream, AttachedBufferIsBorrowedAndCannotGrow) {
  uint8_t external[16] = {9, 8, 7, 6};
  TykBasMemoryStream s;
  s.WriteAt(0, "abc", 3, nullptr, nullptr);  // owned buffer, freed by the attach
  s.AttachBuffer(external, 4, sizeof external);
  EXPECT_FALSE(s.OwnsBuffer());
  uint8_t b[4];
  uint32_t out;
  ASSERT_EQ(s.ReadAt(0, b, 4, &out, nullptr), 0);
  EXPECT_EQ(b[0], 9);
  ASSERT_EQ(s.WriteAt(4, "xy", 2, &out, nullptr), 0) << "within capacity is fine";
  EXPECT_EQ(external[4], 'x');
  std::vector<uint8_t> big(64);
  EXPECT_EQ(s.WriteAt(0, big.data(), 64, &out, nullptr), RC_BUFFER_NOT_OWNED);
  EXPECT_EQ(s.SetSize(100), RC_BUFFER_NOT_OWNED);
  EXPECT_EQ(external[0], 9) << "a refused write leaves the buffer alone";
}

TEST(MemoryStream, WritePastSignedRangeIsRefused) {
  TykBasMemoryStream s;
  uint32_t out = 0;
  EXPECT_EQ(s.WriteAt(INT64_MAX - 1, "ab", 2, &out, nullptr), RC_END_OF_DATA);
  EXPECT_EQ(s.WriteAt(-1, "ab", 2, &out, nullptr), RC_END_OF_DATA);
  EXPECT_EQ(s.Size(), 0);
}

TEST(MemoryStream, StreamTraits) {
  TykBasMemoryStream s;
  EXPECT_TRUE(s.IsOpen());
  EXPECT_FALSE(s.IsMarked());
  EXPECT_TRUE(s.CanRead());
  EXPECT_TRUE(s.CanWrite());
  EXPECT_FALSE(s.IsFile());
  EXPECT_EQ(s.ReservedOp1(), RC_NOT_IMPLEMENTED);
  EXPECT_EQ(s.ReservedOp2(), RC_NOT_IMPLEMENTED);
  EXPECT_EQ(s.ReservedOp3(), RC_NOT_IMPLEMENTED);
}

}  // namespace
