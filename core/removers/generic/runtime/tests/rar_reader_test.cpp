/*
 * Tests TRarReader on RAR archives built in memory, from plain listings through member selection
 * and damaged headers to streams that fail. Most cases build bytes with TRarBuilder, overwrite
 * fields at the offsets it returns, and let RarList gather names, data and result codes for
 * comparison. Tests about call order drive the reader directly: Open comes first, NextFile makes a
 * member current, and ExtractFile copies that member. In the damaged-block and truncation tests
 * the members before the damage must still come out whole, and the walk must then end with
 * RC_NO_MORE_FILES.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/rar_reader.h"
#include "runtime/stream.h"
#include "runtime/tests/rar_test_util.h"
#include "support/rar_builder.h"

namespace {

// A linear congruential generator in wrapping 32-bit arithmetic, so the same size and seed give
// the same bytes on every run. Bits 16 to 23 are taken because the low bits of such a generator
// repeat after short periods.
TRarBytes Pattern(size_t n, uint8_t seed) {
  TRarBytes v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// Keeps the order of the listing, so comparing two results checks the order of members as well as
// their names.
std::vector<std::u16string> Names(const TRarListing& l) {
  std::vector<std::u16string> names;
  for (const auto& m : l.Members) names.push_back(m.Name);
  return names;
}

// Widens the expected names to the listing's 16-bit form, so both overloads return the same type
// and can be compared directly.
std::vector<std::u16string> Names(std::initializer_list<const char*> names) {
  std::vector<std::u16string> out;
  for (const char* n : names) out.push_back(RarWiden(n));
  return out;
}

// Offsets of the fields of a file block, from the block's start.
constexpr size_t kHeadSize = 5;
// The packed size is the first field after the seven bytes that begin every block: CRC, type,
// flags and header size.
constexpr size_t kPackSize = 7;
constexpr size_t kUnpSize = 11;
// The name itself starts at offset 32, or at 40 when the two high size words of a large member
// come before it.
constexpr size_t kNameSize = 26;

// ---------------------------------------------------------------------------
// Main path: stored members come out whole, with their names, in order.

TEST(RarReader, ListsStoredMembersWithNamesAndBytes) {
  TRarBuilder b;
  const TRarBytes small = RarText("MZ small stored member");
  const TRarBytes big = Pattern(10000, 7);  // several copy pieces, last one short
  // Exactly one copy piece, so the copy loop has to stop without a short remainder.
  const TRarBytes exact = Pattern(RAR_COPY_PIECE, 9);
  b.AddStored("small.exe", small);
  b.AddStored("dir\\big.dll", big);
  b.AddStored("empty.txt", {});
  b.AddStored("exact.bin", exact);
  TRarListing l = RarList(b.Finish());

  ASSERT_EQ(l.OpenRc, 0);
  EXPECT_EQ(l.EndRc, RC_NO_MORE_FILES);
  ASSERT_EQ(Names(l), Names({"small.exe", "dir\\big.dll", "empty.txt", "exact.bin"}));
  // The null entry stands for the empty member, which must be listed with size 0 and extract
  // successfully to no bytes.
  const TRarBytes* expected[] = {&small, &big, nullptr, &exact};
  for (size_t i = 0; i < l.Members.size(); ++i) {
    const TRarBytes want = expected[i] ? *expected[i] : TRarBytes{};
    EXPECT_EQ(l.Members[i].ExtractRc, 0) << i;
    EXPECT_EQ(l.Members[i].Size, want.size()) << i;
    EXPECT_EQ(l.Members[i].Data, want) << i;
  }
}

TEST(RarReader, StepsOverOtherBlocksBetweenMembers) {
  TRarBuilder b;
  b.AddBlock(0x75, 0, RarText("old comment"));                         // comment, no data
  b.AddStored("a.exe", RarText("AAAA"));
  // The step over this block is header size plus data size. Adding the header alone would land in
  // the 300 pattern bytes, and b.exe would be lost.
  b.AddBlock(0x77, 0, TRarBytes(8, 0), Pattern(300, 1));               // sub-block with data
  b.AddBlock(0x7A, 0, TRarBytes(25, 0), RarText("newsub data"));       // new sub-block (comment)
  b.AddBlock(0x78, 0, TRarBytes(20, 0), Pattern(600, 2));              // recovery record
  b.AddStored("b.exe", RarText("BBBBBB"));
  TRarListing l = RarList(b.Finish());
  ASSERT_EQ(l.OpenRc, 0);
  EXPECT_EQ(Names(l), Names({"a.exe", "b.exe"}));
  ASSERT_EQ(l.Members.size(), 2u);
  EXPECT_EQ(l.Members[1].Data, RarText("BBBBBB"));
}

TEST(RarReader, EndBlockEndsTheListingForGood) {
  TRarBuilder b;
  b.AddStored("before.txt", RarText("before"));
  b.AddEnd();
  b.AddStored("after.txt", RarText("after"));
  TRarBytes bytes = b.Finish();

  TykBasMemoryStream source;
  RarLoad(source, bytes);
  TRarReader reader;
  ASSERT_EQ(reader.Open(&source), 0);
  char16_t name[RAR_MAX_NAME];
  // Starts at a nonzero value so that the later check for 0 proves NextFile cleared it.
  uint64_t size = 99;
  ASSERT_EQ(reader.NextFile(name, RAR_MAX_NAME, &size), 0);
  EXPECT_EQ(std::u16string(name), u"before.txt");
  // Asking repeatedly shows that the end is remembered: a second call must not resume behind the
  // end block and find after.txt.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reader.NextFile(name, RAR_MAX_NAME, &size), RC_NO_MORE_FILES);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(name[0], 0);
  }
  TykBasMemoryStream target;
  EXPECT_EQ(reader.ExtractFile(&target), RC_INVALID_OPERATION) << "no member is current";
  EXPECT_EQ(target.Size(), 0);
}

// ---------------------------------------------------------------------------
// Which members are handed out. Each case puts one member between two
// plain stored members.

struct SkipCase {
  const char* what;
  TRarTestMember member;
  bool listed;
};

// The defaults describe an ordinary listed member: method 0x30 is stored, host 2 is Win32 and
// attribute 0x20 is the archive bit. The payload contains the name, so data taken from a
// neighbouring member fails the comparison.
TRarTestMember Member(const std::string& name, uint8_t method = 0x30, uint16_t flags = 0,
                      uint8_t hostOs = 2, uint32_t attributes = 0x20) {
  TRarTestMember m;
  m.Name = name;
  m.Data = RarText("payload of " + name);
  m.Method = method;
  m.Flags = flags;
  m.HostOs = hostOs;
  m.Attributes = attributes;
  return m;
}

TEST(RarReader, HandsOutOnlyWholeStoredMembers) {
  TRarTestMember mismatch = Member("mismatch.exe");
  // A stored member is a plain copy, so its packed and unpacked sizes must agree; one byte of
  // difference is enough to leave it out.
  mismatch.UnpackedSize = mismatch.Data.size() + 1;
  TRarTestMember dirNoData = Member("folder", 0x30, 0xE0, 2, 0x10);
  dirNoData.Data.clear();
  TRarTestMember large = Member("large.exe");
  large.Large = true;  // 64-bit size fields before the name
  TRarTestMember salted = Member("salted.exe", 0x30, 0x0400);
  salted.Extra = TRarBytes(8, 0x5A);  // salt after the name
  // A directory has all three bits of 0xE0 set: 0xF0 masked with 0xE0 gives 0xE0, while 0xC0 stays
  // 0xC0 and is a file with a dictionary size. Attribute bit 0x08 means a volume label for hosts 0
  // and 2 only; 0x81A8 contains that bit too, but on host 3 it is part of a Unix mode.
  const SkipCase cases[] = {
      {"stored", Member("plain.exe"), true},
      {"compressed fastest", Member("c1.exe", 0x31), false},
      {"compressed best", Member("c5.exe", 0x35), false},
      {"encrypted stored", Member("enc.exe", 0x30, 0x04), false},
      {"continued from previous volume", Member("v1.exe", 0x30, 0x01), false},
      {"continued in next volume", Member("v2.exe", 0x30, 0x02), false},
      {"directory", dirNoData, false},
      {"directory flags with more bits", Member("d2", 0x30, 0xF0), false},
      {"dictionary bits, not a directory", Member("dict.exe", 0x30, 0xC0), true},
      {"volume label, MS-DOS", Member("LABEL", 0x30, 0, 0, 0x08), false},
      {"volume label, Win32", Member("LABEL2", 0x30, 0, 2, 0x28), false},
      {"mode bit 0x08 on Unix is no label", Member("unix.bin", 0x30, 0, 3, 0x81A8), true},
      {"stored sizes disagree", mismatch, false},
      {"64-bit size fields", large, true},
      {"salt after the name", salted, true},
      {"name of 260 characters", Member(std::string(256, 'n') + ".exe"), true},
      {"name of 261 characters", Member(std::string(261, 'n')), false},
      {"name of 300 characters", Member(std::string(296, 'n') + ".exe"), false},
  };
  for (const SkipCase& c : cases) {
    SCOPED_TRACE(c.what);
    TRarBuilder b;
    b.AddStored("first.exe", RarText("first"));
    b.AddMember(c.member);
    b.AddStored("last.exe", RarText("last"));
    TRarListing l = RarList(b.Finish());
    ASSERT_EQ(l.OpenRc, 0);
    EXPECT_EQ(l.EndRc, RC_NO_MORE_FILES);
    std::vector<std::u16string> want = {u"first.exe"};
    // The scan driver's 260-character buffer keeps 259 characters of a name.
    if (c.listed) want.push_back(RarWiden(c.member.Name.substr(0, RAR_MAX_NAME - 1)));
    want.push_back(u"last.exe");
    // An assertion rather than an expectation, because Members[1] below exists only when the
    // listing has the expected length.
    ASSERT_EQ(Names(l), want);
    if (c.listed) {
      EXPECT_EQ(l.Members[1].Data, c.member.Data);
      EXPECT_EQ(l.Members[1].ExtractRc, 0);
    }
    // Correct data in the last member shows that the walk moved exactly past the middle one,
    // whether it was listed or skipped.
    EXPECT_EQ(l.Members.back().Data, RarText("last"));
  }
}

TEST(RarReader, NameIsCutToTheCallersBufferAndEndsAtItsFirstZero) {
  TRarBuilder b;
  b.AddStored(std::string(260, 'x'), RarText("long"));
  TRarTestMember unicode = Member("ignored");
  unicode.Flags = 0x0200;  // 8-bit name, a zero, then an encoded Unicode name
  // Replaces the name in the header. The reader has to stop at the zero after u.exe and leave the
  // encoded bytes behind it out of the name.
  unicode.NameField = TRarBytes{'u', '.', 'e', 'x', 'e', 0, 0x12, 0x34, 0x56};
  b.AddMember(unicode);
  b.AddStored("caf\xE9.txt", RarText("latin"));
  b.AddStored("abcdef", RarText("short buffer"));
  TRarBytes bytes = b.Finish();

  TykBasMemoryStream source;
  RarLoad(source, bytes);
  TRarReader reader;
  ASSERT_EQ(reader.Open(&source), 0);
  // One element more than RAR_MAX_NAME, so a name of 260 characters fits together with its
  // terminator. Filling it with # makes a missing terminator visible.
  char16_t name[RAR_MAX_NAME + 1];
  std::fill(std::begin(name), std::end(name), u'#');
  uint64_t size = 0;
  ASSERT_EQ(reader.NextFile(name, RAR_MAX_NAME + 1, &size), 0);
  EXPECT_EQ(std::u16string(name), std::u16string(260, u'x'));
  EXPECT_EQ(std::u16string(reader.Name()), std::u16string(260, u'x'));
  ASSERT_EQ(reader.NextFile(name, RAR_MAX_NAME + 1, &size), 0);
  EXPECT_EQ(std::u16string(name), u"u.exe");
  ASSERT_EQ(reader.NextFile(name, RAR_MAX_NAME + 1, &size), 0);
  // The byte 0xE9 becomes U+00E9, so an 8-bit name is widened byte by byte as Latin-1.
  EXPECT_EQ(std::u16string(name), u"caf\u00E9.txt");
  // Removes the earlier character at the place where the terminator must go. With room for four,
  // NextFile has to store abc and write the zero itself.
  name[3] = u'#';
  ASSERT_EQ(reader.NextFile(name, 4, &size), 0);
  EXPECT_EQ(std::u16string(name), u"abc");
  EXPECT_EQ(size, 12u);
  // With no member left, a null name buffer of length 0 and a null size pointer are accepted.
  EXPECT_EQ(reader.NextFile(nullptr, 0, nullptr), RC_NO_MORE_FILES);
}

TEST(RarReader, StepBackOverSevenBytesReachesTheBlockThere) {
  // The main header claims 20 bytes, so the walk lands 7 bytes into the
  // file block that follows it, on the bytes 00 6C 00 of its PACK_SIZE.
  TRarBuilder b;
  // The length is chosen for its little-endian bytes 00 6C 00 00. The marker takes 7 bytes and the
  // false header size 20, so the walk arrives at 27, where PACK_SIZE of the block at 20 begins.
  // Going back seven bytes finds that block, and back.exe is listed after all.
  const TRarBytes data = Pattern(0x6C00, 3);
  size_t block = b.AddStored("back.exe", data);
  TRarBytes bytes = b.Finish();
  ASSERT_EQ(block, 20u);
  RarPutU16(bytes, TRarBuilder::kMainOffset + kHeadSize, 20);  // next block at 27
  // Checks the premise of the test: if the builder's layout changed, the walk would no longer meet
  // the bytes that trigger the step back.
  ASSERT_EQ(bytes[27], 0x00);
  ASSERT_EQ(bytes[28], 0x6C);
  ASSERT_EQ(bytes[29], 0x00);
  TRarListing l = RarList(bytes);
  ASSERT_EQ(l.OpenRc, 0);
  ASSERT_EQ(Names(l), Names({"back.exe"}));
  EXPECT_EQ(l.Members[0].Data, data);
  EXPECT_EQ(l.EndRc, RC_NO_MORE_FILES);
}

// ---------------------------------------------------------------------------
// Damaged archives: Open's answers.

TEST(RarReader, OpenRefusesWhatIsNoArchive) {
  TRarBytes good = TRarBuilder().Finish();
  struct Case {
    const char* what;
    TRarBytes bytes;
    TResultCode rc;
  };
  TRarBytes badMarker = good;
  badMarker[3] = '?';
  TRarBytes rar5 = good;
  rar5[6] = 0x01;  // the newer format's marker continues 01 00
  TRarBytes notMain = good;
  notMain[TRarBuilder::kMainOffset + 2] = 0x74;
  TRarBytes mainSizeZero = good;
  // A header size counts the seven common bytes too, so both 0 and 6 are impossible values.
  RarPutU16(mainSizeZero, TRarBuilder::kMainOffset + kHeadSize, 0);
  TRarBytes mainSizeSix = good;
  RarPutU16(mainSizeSix, TRarBuilder::kMainOffset + kHeadSize, 6);
  // The result code separates two failures: too few bytes give RC_END_OF_DATA, and complete but
  // wrong bytes give RC_BAD_FORMAT. Marker and main header take 7 + 13 = 20 bytes, so 19 is the
  // longest length that is still cut. An archive without members opens normally.
  const Case cases[] = {
      {"empty", {}, RC_END_OF_DATA},
      {"marker cut", TRarBytes(good.begin(), good.begin() + 4), RC_END_OF_DATA},
      {"marker only", TRarBytes(good.begin(), good.begin() + 7), RC_END_OF_DATA},
      {"main header cut", TRarBytes(good.begin(), good.begin() + 19), RC_END_OF_DATA},
      {"bad marker", badMarker, RC_BAD_FORMAT},
      {"newer format", rar5, RC_BAD_FORMAT},
      {"no main header", notMain, RC_BAD_FORMAT},
      {"main header size 0", mainSizeZero, RC_BAD_FORMAT},
      {"main header size 6", mainSizeSix, RC_BAD_FORMAT},
      {"text", RarText("Rar! is not enough for an archive"), RC_BAD_FORMAT},
      {"no members", good, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TykBasMemoryStream source;
    RarLoad(source, c.bytes);
    TRarReader reader;
    EXPECT_EQ(reader.Open(&source), c.rc);
    char16_t name[8];
    // Also holds for the archive that opens but has no members, so one check serves every case.
    // The size pointer may be null.
    EXPECT_EQ(reader.NextFile(name, 8, nullptr), RC_NO_MORE_FILES) << "nothing after a failed Open";
  }
}

// ---------------------------------------------------------------------------
// Damaged archives: the walk ends, in bounded steps, after the members that
// come before the damage.

struct WalkCase {
  const char* what;
  TRarBytes bytes;
  std::vector<std::u16string> names;
};

TEST(RarReader, DamagedBlocksEndTheWalk) {
  std::vector<WalkCase> cases;
  // Places the block under test between one.exe and three.exe. The callback adds that block and
  // returns its offset, and the caller patches the finished bytes there, so the third member is
  // built before the damage is done.
  auto build = [](auto&& damage) {
    TRarBuilder b;
    b.AddStored("one.exe", RarText("one"));
    size_t at = damage(b);
    b.AddStored("three.exe", RarText("three"));
    return std::make_pair(b.Finish(), at);
  };
  auto withComment = [](TRarBuilder& b) { return b.AddBlock(0x75, 0, RarText("comment")); };
  auto withEmptyMember = [](TRarBuilder& b) { return b.AddStored("two.exe", {}); };
  auto withMember = [](TRarBuilder& b) { return b.AddStored("two.exe", RarText("two")); };

  {
    auto [bytes, at] = build(withComment);
    // A size of 0 would leave the walk standing on this block for ever if it were taken as the
    // distance to the next one.
    RarPutU16(bytes, at + kHeadSize, 0);
    cases.push_back({"other block with header size 0", bytes, Names({"one.exe"})});
  }
  {
    auto [bytes, at] = build(withComment);
    RarPutU16(bytes, at + kHeadSize, 3);
    cases.push_back({"other block with header size 3", bytes, Names({"one.exe"})});
  }
  {
    auto [bytes, at] = build(withEmptyMember);
    RarPutU16(bytes, at + kHeadSize, 0);  // header + packed size 0
    cases.push_back({"empty member with header size 0", bytes, Names({"one.exe"})});
  }
  {
    auto [bytes, at] = build(withMember);
    // One less than the 32 fixed bytes of a file header, so the fields can no longer all lie
    // inside it.
    RarPutU16(bytes, at + kHeadSize, 31);
    cases.push_back({"file header shorter than its fixed part", bytes, Names({"one.exe"})});
  }
  {
    auto [bytes, at] = build(withMember);
    // The real header is 32 + 7 = 39 bytes long, so a name of 200 would run on into file data and
    // later blocks.
    RarPutU16(bytes, at + kNameSize, 200);
    cases.push_back({"name runs past the header", bytes, Names({"one.exe"})});
  }
  {
    auto [bytes, at] = build(withMember);
    // Both sizes get the same value, so the member cannot be dismissed merely because its sizes
    // disagree.
    RarPutU32(bytes, at + kPackSize, 0xFFFFFFFFu);
    RarPutU32(bytes, at + kUnpSize, 0xFFFFFFFFu);
    cases.push_back({"sizes near 4 GiB", bytes, Names({"one.exe"})});
  }
  {
    auto [bytes, at] = build(withMember);
    // The sum must not be formed in 32 bits: the 39 header bytes plus 0xFFFFFFF0 would wrap to 23
    // and put the next block inside this one.
    RarPutU32(bytes, at + kPackSize, 0xFFFFFFF0u);
    cases.push_back({"packed size past the end", bytes, Names({"one.exe"})});
  }
  {
    auto [bytes, at] = build(withMember);
    bytes[at + 2] = 0x50;
    cases.push_back({"unknown block type", bytes, Names({"one.exe"})});
  }
  {
    auto [bytes, at] = build(withMember);
    bytes[at + 2] = 0x00;
    cases.push_back({"block type 0", bytes, Names({"one.exe"})});
  }
  {
    // A long block whose ADD_SIZE would carry the walk past the end.
    auto [bytes, at] = build([](TRarBuilder& b) { return b.AddBlock(0x77, 0, {}, RarText("x")); });
    RarPutU32(bytes, at + 7, 0xFFFFFFFFu);
    cases.push_back({"ADD_SIZE past the end", bytes, Names({"one.exe"})});
  }
  {
    // A seven-byte block followed by 00 6C 00: the step back lands on that
    // block again, whose size leads back to the same bytes.
    auto [bytes, at] = build([](TRarBuilder& b) {
      // The block is seven bytes long, so the walk reaches the raw bytes at at + 7, steps back to
      // at, and its size of 7 leads to at + 7 again. The reader has to recognise this and stop.
      size_t at = b.AddBlock(0x75, 0, {});
      b.AddRaw({0x00, 0x6C, 0x00, 0x07, 0x00, 0x07, 0x00});
      return at;
    });
    cases.push_back({"step back into a loop", bytes, Names({"one.exe"})});
  }
  {
    // Two 00 6C 00 in a row would walk backwards block by block.
    auto [bytes, at] = build([](TRarBuilder& b) {
      // Header and body make 7 + 7 = 14 bytes, so the raw bytes begin at at + 14. One step back
      // gives at + 7, inside the body patched below; a second would give at, whose size leads to
      // at + 14 again.
      size_t at = b.AddBlock(0x75, 0, TRarBytes(7, 0));
      b.AddRaw({0x00, 0x6C, 0x00, 0x00, 0x00, 0x0E, 0x00});
      return at;
    });
    TRarBytes patched = bytes;
    // The comment's body ends with 00 6C 00 too: the block read after the
    // step back.
    patched[at + 7] = 0x00;
    patched[at + 8] = 0x6C;
    patched[at + 9] = 0x00;
    cases.push_back({"chained step back", patched, Names({"one.exe"})});
  }

  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.what);
    TRarListing l = RarList(c.bytes, 16);
    ASSERT_EQ(l.OpenRc, 0);
    EXPECT_FALSE(l.Runaway);
    EXPECT_FALSE(l.OverBudget);
    EXPECT_EQ(l.EndRc, RC_NO_MORE_FILES);
    // No case expects three.exe: after a damaged block the reader ends the listing and does not
    // search for the next valid header.
    EXPECT_EQ(Names(l), c.names);
    for (const auto& m : l.Members) EXPECT_EQ(m.ExtractRc, 0);
  }
}

TEST(RarReader, EveryTruncationListsTheWholeMembersBeforeTheCut) {
  TRarBuilder b;
  struct Expect {
    std::string name;
    TRarBytes data;
    size_t end;  // offset just past the member's data
  };
  std::vector<Expect> stored;
  // Taking the builder's size straight after each addition gives the offset where that member
  // ends. The compressed member and the sub-block are added without it, since they are never
  // listed.
  auto add = [&](const std::string& name, const TRarBytes& data) {
    b.AddStored(name, data);
    stored.push_back({name, data, b.Bytes().size()});
  };
  add("first.exe", Pattern(5000, 1));
  TRarTestMember packed = Member("packed.exe", 0x33);
  b.AddMember(packed);
  b.AddBlock(0x7A, 0, TRarBytes(25, 0), RarText("CMT"));
  add("second.dll", Pattern(100, 2));
  add("empty", {});
  const TRarBytes full = b.Finish();
  // The marker and main header end here, at 20; any shorter prefix must already fail in Open.
  const size_t headerEnd = TRarBuilder::kMainOffset + RAR_MAIN_HEADER_SIZE;

  // The last round uses the full length, so the undamaged archive is checked as well.
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE("length " + std::to_string(cut));
    TRarListing l = RarList(TRarBytes(full.begin(), full.begin() + cut), 16);
    if (cut < headerEnd) {
      EXPECT_EQ(l.OpenRc, RC_END_OF_DATA);
      continue;
    }
    ASSERT_EQ(l.OpenRc, 0);
    EXPECT_EQ(l.EndRc, RC_NO_MORE_FILES);
    std::vector<std::u16string> want;
    // A member counts once its last data byte is present. The empty member has no data, so it is
    // expected as soon as its header is complete.
    for (const Expect& e : stored)
      if (e.end <= cut) want.push_back(RarWiden(e.name));
    ASSERT_EQ(Names(l), want);
    for (size_t i = 0; i < l.Members.size(); ++i) {
      EXPECT_EQ(l.Members[i].ExtractRc, 0);
      // The index fits both lists because the ends only increase, which makes the expected names a
      // prefix of stored.
      EXPECT_EQ(l.Members[i].Data, stored[i].data);
    }
  }
}

// ---------------------------------------------------------------------------
// Streams that fail, lie or change under the reader.

// A stream over fixed bytes that can fail reads from an offset on, answer
// reads short, or fail GetSize.
class TFaultyStream : public TykBasSeekableStream {
 public:
  explicit TFaultyStream(TRarBytes bytes) : Bytes(std::move(bytes)) {}
  bool IsOpen() const override { return true; }
  bool IsMarked() const override { return false; }
  // The checks run in a fixed order: an offset beyond the end, then the injected fault, then
  // clipping. A read starting exactly at the end passes the first check and delivers 0 bytes as a
  // partial read.
  TResultCode ReadAt(int64_t offset, void* buffer, uint32_t count, uint32_t* outCount,
                     void*) override {
    if (offset < 0 || static_cast<uint64_t>(offset) > Bytes.size()) return RC_END_OF_DATA;
    // Tests the end of the requested range, so a read that merely crosses FailFrom fails as a
    // whole and delivers nothing.
    if (static_cast<uint64_t>(offset) + count > FailFrom) return RC_READ_FAULT;
    uint64_t avail = Bytes.size() - static_cast<uint64_t>(offset);
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({count, avail, ShortReads}));
    // Garbage where a careless reader would look.
    std::memset(buffer, 0xCC, count);
    std::memcpy(buffer, Bytes.data() + offset, n);
    // Without a count the caller could not learn that the read was short, so it gets an error;
    // with one it gets RC_PARTIAL_READ and the number of valid bytes.
    if (!outCount) return n == count ? 0 : RC_END_OF_DATA;
    *outCount = n;
    return n == count ? 0 : RC_PARTIAL_READ;
  }
  TResultCode WriteAt(int64_t, const void*, uint32_t, uint32_t*, void*) override {
    return RC_ACCESS_DENIED;
  }
  TResultCode GetSize(int64_t* out) override {
    if (SizeError) return SizeError;
    *out = static_cast<int64_t>(Bytes.size());
    return 0;
  }
  TResultCode SetSize(int64_t) override { return RC_ACCESS_DENIED; }

  TRarBytes Bytes;
  // An absolute offset in the stream. The default lies above any range a test can request, so no
  // fault occurs until a test lowers it.
  uint64_t FailFrom = UINT64_MAX;
  // The limit for one call, not for the stream as a whole; later reads may continue where a short
  // one stopped.
  uint64_t ShortReads = UINT64_MAX;
  TResultCode SizeError = 0;
};

// A write-only target that takes at most `Limit` bytes per write, or fails.
class TSinkStream : public TykBasStream {
 public:
  bool IsOpen() const override { return true; }
  bool IsMarked() const override { return false; }
  TResultCode Read(void*, uint32_t, uint32_t*, void*) override { return RC_NOT_SUPPORTED; }
  // A short write still returns 0 and shows itself only through outCount, so a caller has to
  // compare the counts. When Error is set, neither Total nor outCount changes.
  TResultCode Write(const void*, uint32_t count, uint32_t* outCount, void*) override {
    if (Error) return Error;
    uint32_t n = count < Limit ? count : Limit;
    Total += n;
    if (outCount) *outCount = n;
    return 0;
  }
  uint64_t Total = 0;
  uint32_t Limit = UINT32_MAX;
  TResultCode Error = 0;
};

TEST(RarReader, FailingSourcesNeverYieldPartialMembers) {
  TRarBuilder b;
  const TRarBytes data = Pattern(9000, 5);
  size_t first = b.AddStored("one.exe", data);
  size_t second = b.AddStored("two.exe", RarText("two"));
  const TRarBytes bytes = b.Finish();
  // The data follows the 32 fixed header bytes and the seven characters of one.exe.
  const size_t firstData = first + 32 + 7;

  {
    SCOPED_TRACE("read fault inside the member's data");
    TFaultyStream s(bytes);
    // The header stays readable, so the member is listed, but its copy fails 5000 bytes into 9000.
    // The next header lies beyond the fault as well, so two.exe cannot appear.
    s.FailFrom = firstData + 5000;
    TRarListing l = RarListStream(s);
    ASSERT_EQ(l.Members.size(), 1u) << "the walk cannot read the next header either";
    EXPECT_EQ(l.Members[0].ExtractRc, RC_READ_FAULT);
    EXPECT_EQ(l.EndRc, RC_NO_MORE_FILES);
  }
  {
    SCOPED_TRACE("read fault in the second header");
    TFaultyStream s(bytes);
    // Falls within the common bytes that start the second block. A fault there ends the listing
    // like a normal end, and NextFile does not pass the read error on.
    s.FailFrom = second + 3;
    TRarListing l = RarListStream(s);
    EXPECT_EQ(Names(l), Names({"one.exe"}));
    EXPECT_EQ(l.EndRc, RC_NO_MORE_FILES);
  }
  {
    SCOPED_TRACE("read fault in the name");
    TFaultyStream s(bytes);
    // Two bytes into the name, after a fixed part that can still be read. Here the read error does
    // reach the caller, and the name buffer must be left as an empty string.
    s.FailFrom = first + 34;
    TRarReader reader;
    ASSERT_EQ(reader.Open(&s), 0);
    char16_t name[RAR_MAX_NAME];
    EXPECT_EQ(reader.NextFile(name, RAR_MAX_NAME, nullptr), RC_READ_FAULT);
    EXPECT_EQ(name[0], 0);
  }
  {
    SCOPED_TRACE("reads that come back short");
    TFaultyStream s(bytes);
    // Shorter than the seven-byte marker, so Open already fails.
    s.ShortReads = 5;
    TRarListing l = RarListStream(s);
    EXPECT_EQ(l.OpenRc, RC_END_OF_DATA) << "the marker read came back short";
    // Enough for the marker and the headers but not for the first piece of the 9000 data bytes, so
    // the failure moves from Open to ExtractFile.
    s.ShortReads = 4000;
    l = RarListStream(s);
    ASSERT_EQ(l.OpenRc, 0);
    ASSERT_FALSE(l.Members.empty());
    EXPECT_EQ(l.Members[0].ExtractRc, RC_END_OF_DATA) << "short data is an error, not a member";
  }
  {
    SCOPED_TRACE("size unknown");
    TFaultyStream s(bytes);
    s.SizeError = RC_READ_FAULT;
    TRarReader reader;
    EXPECT_EQ(reader.Open(&s), RC_READ_FAULT);
  }
  {
    SCOPED_TRACE("source shrinks after listing");
    TykBasMemoryStream source;
    RarLoad(source, bytes);
    TRarReader reader;
    ASSERT_EQ(reader.Open(&source), 0);
    char16_t name[RAR_MAX_NAME];
    ASSERT_EQ(reader.NextFile(name, RAR_MAX_NAME, nullptr), 0);
    // Leaves 100 of the 9000 data bytes after the member was accepted against the old size, so the
    // copy itself has to notice the loss.
    ASSERT_EQ(source.SetSize(static_cast<int64_t>(firstData + 100)), 0);
    TykBasMemoryStream target;
    EXPECT_EQ(reader.ExtractFile(&target), RC_END_OF_DATA);
  }
}

TEST(RarReader, ExtractReportsTargetFailures) {
  TRarBuilder b;
  const TRarBytes data = Pattern(5000, 6);
  b.AddStored("one.exe", data);
  const TRarBytes bytes = b.Finish();
  TykBasMemoryStream source;
  RarLoad(source, bytes);
  TRarReader reader;
  ASSERT_EQ(reader.Open(&source), 0);
  char16_t name[RAR_MAX_NAME];
  ASSERT_EQ(reader.NextFile(name, RAR_MAX_NAME, nullptr), 0);

  TSinkStream failing;
  failing.Error = RC_WRITE_FAULT;
  // The member stays current after a failed copy, which lets the calls below extract it again from
  // its first byte.
  EXPECT_EQ(reader.ExtractFile(&failing), RC_WRITE_FAULT);
  TSinkStream shortWrites;
  shortWrites.Limit = 10;
  // The sink reports success for 10 bytes of a larger piece; the reader has to turn that into a
  // write fault instead of continuing with a gap.
  EXPECT_EQ(reader.ExtractFile(&shortWrites), RC_WRITE_FAULT);
  EXPECT_EQ(reader.ExtractFile(nullptr), RC_INVALID_OPERATION);

  // The copy goes to the target's position.
  TykBasMemoryStream target;
  // Moves the target's position to 2, so the result must be hd followed by the member, with
  // nothing overwritten.
  ASSERT_EQ(target.Write("hd", 2, nullptr, nullptr), 0);
  ASSERT_EQ(reader.ExtractFile(&target), 0);
  TRarBytes want = RarText("hd");
  want.insert(want.end(), data.begin(), data.end());
  EXPECT_EQ(TRarBytes(target.Data(), target.Data() + target.Size()), want);

  reader.Close();
  // Close drops the current member, so extraction is refused as it is before the first NextFile.
  EXPECT_EQ(reader.ExtractFile(&target), RC_INVALID_OPERATION);
  EXPECT_EQ(reader.NextFile(name, RAR_MAX_NAME, nullptr), RC_NO_MORE_FILES);
}

// A source of any size: its first bytes are given, the rest reads as one
// repeated byte, and nothing is allocated for it.
class TVirtualStream : public TykBasSeekableStream {
 public:
  TVirtualStream(TRarBytes head, uint64_t size) : Head(std::move(head)), Size(size) {}
  bool IsOpen() const override { return true; }
  bool IsMarked() const override { return false; }
  // Unlike TFaultyStream this never reads short: a range that passes Size fails as a whole. With a
  // head of 50 bytes, reading 20 at offset 40 gives 10 head bytes and then 10 filler bytes.
  TResultCode ReadAt(int64_t offset, void* buffer, uint32_t count, uint32_t* outCount,
                     void*) override {
    uint64_t off = static_cast<uint64_t>(offset);
    if (offset < 0 || off + count > Size) return RC_END_OF_DATA;
    auto* out = static_cast<uint8_t*>(buffer);
    // Fills the whole buffer first and lays the head over it. A block header read beyond the head
    // then has type 0x41, which the reader does not accept, so the walk ends there.
    std::memset(out, 0x41, count);
    if (off < Head.size())
      std::memcpy(out, Head.data() + off, std::min<uint64_t>(count, Head.size() - off));
    if (outCount) *outCount = count;
    return 0;
  }
  TResultCode WriteAt(int64_t, const void*, uint32_t, uint32_t*, void*) override {
    return RC_ACCESS_DENIED;
  }
  TResultCode GetSize(int64_t* out) override {
    *out = static_cast<int64_t>(Size);
    return 0;
  }
  TResultCode SetSize(int64_t) override { return RC_ACCESS_DENIED; }

  TRarBytes Head;
  uint64_t Size;
};

TEST(RarReader, MembersAboveTheSizeCapAreSkipped) {
  struct Case {
    uint64_t size;
    bool large;
    bool listed;
  };
  // The cap itself is still allowed and one byte more is not. In the last case the low 32 bits are
  // all 0 and the high word is 5, so a reader that ignored the high words would list an empty
  // member.
  const Case cases[] = {
      {RAR_MAX_MEMBER_SIZE, false, true},
      {RAR_MAX_MEMBER_SIZE + 1, false, false},
      {0xFFFFFFFFull, false, false},
      {5ull << 32, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TRarBuilder b;
    TRarTestMember m = Member("huge.bin");
    m.Data.clear();
    m.Large = c.large;
    size_t at = b.AddMember(m);
    size_t dataAt = b.Bytes().size();
    TRarBytes head = b.Bytes();
    // Both sizes are patched to the same value after building, so a skipped member is skipped for
    // its size and not for a mismatch, and no data has to be allocated.
    RarPutU32(head, at + kPackSize, static_cast<uint32_t>(c.size));
    RarPutU32(head, at + kUnpSize, static_cast<uint32_t>(c.size));
    if (c.large) {
      // The high words follow the fixed part, packed size at 32 and unpacked size at 36.
      RarPutU32(head, at + 32, static_cast<uint32_t>(c.size >> 32));
      RarPutU32(head, at + 36, static_cast<uint32_t>(c.size >> 32));
    }
    // The source is large enough to hold the data; past it lies junk that
    // ends the walk.
    TVirtualStream source(head, dataAt + c.size + 64);
    TRarReader reader;
    ASSERT_EQ(reader.Open(&source), 0);
    char16_t name[RAR_MAX_NAME];
    uint64_t size = 0;
    TResultCode rc = reader.NextFile(name, RAR_MAX_NAME, &size);
    if (!c.listed) {
      EXPECT_EQ(rc, RC_NO_MORE_FILES);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(size, c.size);
    TSinkStream sink;
    EXPECT_EQ(reader.ExtractFile(&sink), 0);
    // The sink counts bytes without keeping them, so a member at the cap is copied in full at no
    // cost in memory.
    EXPECT_EQ(sink.Total, c.size);
    EXPECT_EQ(reader.NextFile(name, RAR_MAX_NAME, &size), RC_NO_MORE_FILES);
  }
}

}  // namespace

namespace {

// Every single-byte damage of a small archive: the walk stays bounded and
// every member handed out is whole: exactly its announced size, made of
// bytes that lie in the archive, never padding.
TEST(RarReader, EveryDamagedByteStillGivesOnlyWholeMembers) {
  TRarBuilder b;
  b.AddStored("a.exe", RarText("first member bytes"));
  b.AddBlock(0x75, 0, RarText("c"));
  TRarTestMember packed;
  packed.Name = "p.dll";
  packed.Data = RarText("zzzz");
  packed.Method = 0x35;
  b.AddMember(packed);
  b.AddStored("b.exe", RarText("second"));
  const TRarBytes full = b.Finish();
  // The values aim at the size and step-back logic: 0x00 and 0xFF push fields to their extremes,
  // 0x6C can form the bytes that cause a step back, and 0x07 is the smallest header size. The
  // flipped top bit always differs from the original, so every position is really damaged at least
  // once.
  for (size_t at = 0; at < full.size(); ++at) {
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x6C}, uint8_t{0x07},
                          static_cast<uint8_t>(full[at] ^ 0x80)}) {
      TRarBytes bytes = full;
      bytes[at] = value;
      TRarListing l = RarList(bytes, 16);
      SCOPED_TRACE("byte " + std::to_string(at) + " := " + std::to_string(value));
      ASSERT_FALSE(l.Runaway);
      ASSERT_FALSE(l.OverBudget);
      // Damage to the marker or main header may make Open refuse the archive, and then there are
      // no members to check.
      if (l.OpenRc < 0) continue;
      EXPECT_EQ(l.EndRc, RC_NO_MORE_FILES);
      for (const TRarListed& m : l.Members) {
        ASSERT_EQ(m.ExtractRc, 0);
        ASSERT_EQ(m.Data.size(), m.Size);
        // The search covers the damaged bytes, not the original, because a changed data byte is
        // handed out as it stands. An empty member passes, since an empty sequence is found at the
        // start.
        ASSERT_NE(std::search(bytes.begin(), bytes.end(), m.Data.begin(), m.Data.end()),
                  bytes.end());
      }
    }
  }
}

}  // namespace
