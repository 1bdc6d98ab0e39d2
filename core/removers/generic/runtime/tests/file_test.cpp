/*
 * Checks file streams at two levels. A parameterised suite runs the same reads, writes, seeks and
 * resizes over a memory stream, a disk file and a temporary file, so the three must answer with
 * the same codes and bytes. A second fixture covers what concerns files alone: path forms, open
 * dispositions, sharing, kept heads, delete on close and temporary names. Both fixtures build a
 * scratch folder first and map drive C to its "c" subfolder, so NT and DOS paths given to the code
 * land there, while the tests look at the same files directly through the scratch folder.
 */
#include "runtime/file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/nt_file.h"
#include "support/temp_drive.h"

namespace {

// ---------------------------------------------------------------------------
// Behaviour shared by every seekable stream, run over a memory stream, a file
// and a temporary file alike.

struct TStreamKind {
  const char* Name;
  // The factories ignore the folder argument and reach it through the mapped drive C, so they work
  // only while the fixture's drive map is in place. The two file factories return null when the
  // open fails.
  std::function<std::unique_ptr<TykBasSeekableStream>(const TTempFolder&)> Make;
};

class SeekableStreamBehaviour : public ::testing::TestWithParam<TStreamKind> {
 protected:
  // Guard is built from Tmp, so Tmp has to be declared before it. Windows/Temp must exist before
  // Make runs, because the temporary file is created there. Stream is declared last and so is
  // destroyed first, while the drive map and the folder still exist.
  SeekableStreamBehaviour() : Guard({{'C', Tmp / "c"}}) {
    Tmp.MakeDir("c/Windows/Temp");
    Stream = GetParam().Make(Tmp);
  }
  TTempFolder Tmp;
  TDriveMapGuard Guard;
  std::unique_ptr<TykBasSeekableStream> Stream;

  // The length comes from strlen, so the data cannot hold zero bytes. A failed ASSERT here leaves
  // this helper only; the calling test runs on.
  void Fill(const char* data) {
    ASSERT_EQ(Stream->WriteAt(0, data, static_cast<uint32_t>(std::strlen(data)), nullptr, nullptr), 0);
  }
  int64_t Pos() {
    // Starting from -1 makes a GetPosition that stores nothing show up as a mismatch, since the
    // tests expect positions of 0 or more.
    int64_t p = -1;
    Stream->GetPosition(&p);
    return p;
  }
};

struct TReadCase {
  int64_t Offset;
  uint32_t Count;
  // When false, a null count pointer is passed to ReadAt and Out is not compared.
  bool WithOut;
  TResultCode Result;
  uint32_t Out;
  const char* Bytes;
};

TEST_P(SeekableStreamBehaviour, ReadAtOverTenBytes) {
  ASSERT_NE(Stream, nullptr);
  EXPECT_TRUE(Stream->IsOpen());
  EXPECT_TRUE(Stream->CanRead());
  EXPECT_TRUE(Stream->CanWrite());
  Fill("0123456789");
  // The rows walk the end of a ten-byte stream. Asking for 4 bytes at offset 8 finds 2: with a
  // count pointer that is a partial read of 2, but without one the shortfall could not be told, so
  // the same request must give RC_END_OF_DATA. Offset 9 with count 1 is satisfied in full and
  // needs no pointer. A count of 0 inside the data succeeds, and a negative offset is answered
  // like one past the end.
  const TReadCase cases[] = {
      {0, 10, true, 0, 10, "0123456789"},
      {8, 4, true, RC_PARTIAL_READ, 2, "89"},
      {10, 4, true, RC_END_OF_DATA, 0, ""},
      {8, 4, false, RC_END_OF_DATA, 0, ""},
      {50, 1, true, RC_END_OF_DATA, 0, ""},
      {-1, 1, true, RC_END_OF_DATA, 0, ""},
      {9, 1, false, 0, 0, "9"},
      {3, 0, true, 0, 0, ""},
  };
  for (const TReadCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.Offset << " count " << c.Count);
    char buf[16] = {};
    // 77 is no row's expected count, so a ReadAt that succeeds without storing the count is
    // caught, even where the right answer is 0.
    uint32_t out = 77;
    TResultCode rc = Stream->ReadAt(c.Offset, buf, c.Count, c.WithOut ? &out : nullptr, nullptr);
    EXPECT_EQ(rc, c.Result) << std::hex << rc;
    if (c.WithOut && rc >= 0) {
      EXPECT_EQ(out, c.Out);
    }
    if (rc >= 0) {
      EXPECT_EQ(std::string(buf, std::strlen(c.Bytes)), c.Bytes);
    }
  }
}

TEST_P(SeekableStreamBehaviour, SeekAndSequentialIo) {
  Fill("0123456789");
  // The second argument picks the origin: 0 is the start, 1 the current position, 2 the end. So 4
  // from the start and then 2 onward gives 6, and later -2 from the end of ten bytes gives 8.
  // Refused seeks, such as 6 - 7 = -1 or the unknown origin 7, must leave the position at 6.
  EXPECT_EQ(Stream->Seek(4, 0), 0);
  EXPECT_EQ(Stream->Seek(2, 1), 0);
  EXPECT_EQ(Pos(), 6);
  EXPECT_EQ(Stream->Seek(-1, 0), RC_NEGATIVE_SEEK);
  EXPECT_EQ(Pos(), 6);
  EXPECT_EQ(Stream->Seek(-7, 1), RC_NEGATIVE_SEEK);
  EXPECT_EQ(Pos(), 6);
  EXPECT_EQ(Stream->Seek(0, 7), RC_INVALID_PARAMETER);
  EXPECT_EQ(Pos(), 6);
  EXPECT_EQ(Stream->Seek(-2, 2), 0);
  EXPECT_EQ(Pos(), 8);

  char buf[8] = {};
  uint32_t out = 0;
  EXPECT_EQ(Stream->Read(buf, 4, &out, nullptr), RC_PARTIAL_READ);
  EXPECT_EQ(out, 2u);
  EXPECT_EQ(Pos(), 10);
  // With the position already at the end, a read reports end of data and must not move it.
  EXPECT_EQ(Stream->Read(buf, 4, &out, nullptr), RC_END_OF_DATA);
  EXPECT_EQ(Pos(), 10);
  // Writing at the end appends and moves on by the count written.
  EXPECT_EQ(Stream->Write("ab", 2, nullptr, nullptr), 0);
  EXPECT_EQ(Pos(), 12);
  int64_t size = 0;
  EXPECT_EQ(Stream->GetSize(&size), 0);
  EXPECT_EQ(size, 12);
}

TEST_P(SeekableStreamBehaviour, GapsAndGrowthReadAsZeros) {
  Fill("abc");
  // Three bytes are present and the write starts at 6, so bytes 3 to 5 form a gap that has to read
  // as zeros, and the size becomes 8.
  ASSERT_EQ(Stream->WriteAt(6, "xy", 2, nullptr, nullptr), 0);
  char buf[8];
  uint32_t out = 0;
  ASSERT_EQ(Stream->ReadAt(0, buf, 8, &out, nullptr), 0);
  // The explicit length is needed because the expected text contains zeros; without it the string
  // would stop after "abc".
  EXPECT_EQ(std::string(buf, 8), std::string("abc\0\0\0xy", 8));
  ASSERT_EQ(Stream->SetSize(10), 0);
  ASSERT_EQ(Stream->ReadAt(8, buf, 2, &out, nullptr), 0);
  EXPECT_EQ(std::string(buf, 2), std::string("\0\0", 2));
  ASSERT_EQ(Stream->SetSize(2), 0);
  int64_t size = 0;
  EXPECT_EQ(Stream->GetSize(&size), 0);
  EXPECT_EQ(size, 2);
  // A negative write offset gives the same code as a negative read offset.
  EXPECT_EQ(Stream->WriteAt(-1, "z", 1, nullptr, nullptr), RC_END_OF_DATA);
  EXPECT_EQ(Stream->ReservedOp1(), RC_NOT_IMPLEMENTED);
  EXPECT_EQ(Stream->ReservedOp3(), RC_NOT_IMPLEMENTED);
}

std::unique_ptr<TykBasSeekableStream> MakeFile(const TTempFolder&) {
  auto f = std::make_unique<TykBasFile>();
  // Create-new succeeds because the fixture gives every test its own empty drive. Access 2 | 4
  // asks for reading and writing.
  if (f->Open(u"C:\\stream.bin", TYK_CREATE_NEW, 2 | 4, 1, 0) != 0) return nullptr;
  return f;
}

std::unique_ptr<TykBasSeekableStream> MakeVirtualFile(const TTempFolder&) {
  auto f = std::make_unique<TykBasVirtualFile>();
  if (f->Create(0) != 0) return nullptr;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SeekableStreamBehaviour,
    ::testing::Values(
        TStreamKind{"Memory", [](const TTempFolder&) -> std::unique_ptr<TykBasSeekableStream> {
                      return std::make_unique<TykBasMemoryStream>();
                    }},
        TStreamKind{"File", MakeFile}, TStreamKind{"VirtualFile", MakeVirtualFile}),
    [](const ::testing::TestParamInfo<TStreamKind>& info) { return info.param.Name; });

// ---------------------------------------------------------------------------
// Files only.

class FileTest : public ::testing::Test {
 protected:
  // The names are stored in mixed case on purpose: the tests open them in other spellings, so the
  // lookup has to ignore case even on a file system that does not.
  FileTest() : Guard({{'C', Tmp / "c"}}) {
    Tmp.WriteFile("c/Windows/System32/drivers/etc/hosts", "127.0.0.1 localhost");
    Tmp.WriteFile("c/Data/Report.TXT", "report");
    Tmp.MakeDir("c/Windows/Temp");
  }
  // Skipping names that start with a dot drops "." and "..". A folder that cannot be opened gives
  // an empty list, the same as an empty folder.
  std::vector<std::string> TempFiles() {
    std::vector<std::string> names;
    DIR* d = opendir((Tmp / "c/Windows/Temp").c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    if (d) closedir(d);
    return names;
  }
  TTempFolder Tmp;
  TDriveMapGuard Guard;
};

std::string ReadAll(TykBasFile& f) {
  int64_t size = 0;
  // Failures come back as text, so that the caller's comparison fails and prints the reason. An
  // empty file skips ReadAt, because reading at the end of data is not a plain success.
  if (f.GetSize(&size) != 0) return "<size failed>";
  std::string s(static_cast<size_t>(size), '\0');
  uint32_t out = 0;
  if (size && f.ReadAt(0, s.data(), static_cast<uint32_t>(size), &out, nullptr) < 0) return "<read failed>";
  return s;
}

TEST_F(FileTest, OpensNtDosAndRelativePaths) {
  // A null content marks a path that must be refused. The others must resolve to one of the two
  // files the fixture wrote, whatever their prefix, slash direction, letter case or dot segments.
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"\\??\\C:\\data\\report.txt", "report"},
      {u"\\SystemRoot\\system32\\DRIVERS\\etc\\hosts", "127.0.0.1 localhost"},
      {u"\\DosDevices\\C:\\Data\\Report.TXT", "report"},
      {u"C:\\DATA\\report.txt", "report"},
      {u"c:/data/./x/../report.txt", "report"},
      {u"data\\report.txt", "report"},     // relative to C:\ .
      {u"\\data\\report.txt", nullptr},    // '\' and a letter: an NT path, and no such object
  };
  for (const auto& [path, content] : cases) {
    std::u16string p = path;
    SCOPED_TRACE(std::string(p.begin(), p.end()));
    TykBasFile f;
    TResultCode rc = f.Open(path, TYK_OPEN_EXISTING, 2, 1, 0);
    if (!content) {
      EXPECT_EQ(rc, RC_PATH_NOT_FOUND) << std::hex << rc;
      EXPECT_FALSE(f.IsOpen());
      continue;
    }
    ASSERT_EQ(rc, 0) << std::hex << rc;
    EXPECT_EQ(ReadAll(f), content);
  }
}

// Reads served from a kept head give what the file itself gives: the same
// result code, count and bytes, at its end and past it too; writes and size
// changes through the object are seen by the reads after them.
TEST_F(FileTest, KeptHeadReadsAsTheFileDoes) {
  struct TRead {
    int64_t Offset;
    uint32_t Count;
    bool WithCount;
  };
  // The ranges sit around the ends of the sizes tried below. With 4096 bytes, 4000+96 ends exactly
  // at the end and 4000+200 comes up 104 short; with 5000 bytes, 4000+200 crosses offset 4096 and
  // is complete; with 100 bytes, 90+20 yields ten. The ranges that fall short are also tried
  // without a count.
  const TRead reads[] = {{0, 64, true},   {0, 512, true},   {128, 264, false}, {0, 4096, true},
                         {4000, 96, true}, {4000, 200, true}, {4000, 200, false}, {4095, 1, true},
                         {90, 20, true},   {90, 20, false},  {150, 10, true},   {150, 10, false},
                         {4096, 8, true},  {4090, 100, true}, {0, 0, true}};
  for (size_t size : {size_t{0}, size_t{100}, size_t{4096}, size_t{5000}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // The step 13 is odd, so any 256 bytes in a row are all different (7, 20, 33 and on), and data
    // taken from a slightly wrong offset will not match.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + 7);
    Tmp.WriteFile("c/head.bin", bytes);
    TykBasFile kept, plain;
    ASSERT_EQ(kept.Open(u"C:\\head.bin", TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_READ, 0), 0);
    ASSERT_EQ(plain.Open(u"C:\\head.bin", TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_READ, 0), 0);
    kept.KeepHead(true);
    for (const TRead& r : reads) {
      SCOPED_TRACE(std::to_string(r.Offset) + "+" + std::to_string(r.Count));
      // Both buffers start with the same filler and are compared over their full length, so the
      // bytes beyond a short or failed read must agree too.
      std::string a(r.Count, 'a'), b(r.Count, 'a');
      uint32_t na = 77, nb = 77;
      TResultCode ra = kept.ReadAt(r.Offset, a.data(), r.Count, r.WithCount ? &na : nullptr, nullptr);
      TResultCode rb = plain.ReadAt(r.Offset, b.data(), r.Count, r.WithCount ? &nb : nullptr, nullptr);
      EXPECT_EQ(ra, rb);
      EXPECT_EQ(na, nb);
      EXPECT_EQ(a, b);
    }
  }
  // This uses the 5000-byte file left by the last pass. The two readers of that pass are gone by
  // now, which a writing open needs, as they did not share writing.
  TykBasFile f;
  ASSERT_EQ(f.Open(u"C:\\head.bin", TYK_OPEN_EXISTING, TYK_ACCESS_READ_WRITE, TYK_SHARE_READ, 0), 0);
  f.KeepHead(true);
  char got[8] = {};
  uint32_t n = 0;
  // Reading the range before writing it gives the object a chance to keep the old bytes, so a
  // stale copy would show in the next read.
  ASSERT_EQ(f.ReadAt(10, got, 3, &n, nullptr), 0);
  ASSERT_EQ(f.WriteAt(10, "XYZ", 3, nullptr, nullptr), 0);
  ASSERT_EQ(f.ReadAt(10, got, 3, &n, nullptr), 0);
  EXPECT_EQ(std::string(got, 3), "XYZ");
  int64_t size = 0;
  ASSERT_EQ(f.GetSize(&size), 0);
  EXPECT_EQ(size, 5000);
  // Cutting to 11 leaves the X at offset 10 as the last byte. One byte written at 20 then makes
  // the size 21, and cutting back to 11 makes a 3-byte read at 10 return just that X.
  ASSERT_EQ(f.SetSize(11), 0);
  ASSERT_EQ(f.GetSize(&size), 0);
  EXPECT_EQ(size, 11);
  ASSERT_EQ(f.WriteAt(20, "W", 1, nullptr, nullptr), 0);
  ASSERT_EQ(f.GetSize(&size), 0);
  EXPECT_EQ(size, 21);
  ASSERT_EQ(f.SetSize(11), 0);
  EXPECT_EQ(f.ReadAt(10, got, 3, &n, nullptr), RC_PARTIAL_READ);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(got[0], 'X');
}

struct TFileOpenCase {
  const char* Name;
  const char16_t* Path;
  uint32_t Disposition;
  uint32_t Access;
  TResultCode Result;
  // Checked in every row, also where Path names another file, to show that a failed open did no
  // harm to this one.
  const char* ContentAfter;  // of c/Data/Report.TXT
};

TEST_F(FileTest, DispositionsAndErrors) {
  // Disposition 9 is passed as a bare number and must empty an existing file, as TYK_CREATE_ALWAYS
  // does. A missing file and a missing folder have different codes.
  const TFileOpenCase cases[] = {
      {"create new over existing", u"C:\\data\\report.txt", TYK_CREATE_NEW, 4, RC_ALREADY_EXISTS, "report"},
      {"create always", u"C:\\data\\report.txt", TYK_CREATE_ALWAYS, 4, 0, ""},
      {"open existing", u"C:\\data\\report.txt", TYK_OPEN_EXISTING, 2, 0, "report"},
      {"open always", u"C:\\data\\report.txt", TYK_OPEN_ALWAYS, 4, 0, "report"},
      {"truncate existing", u"C:\\data\\report.txt", TYK_TRUNCATE_EXISTING, 4, 0, ""},
      {"supersede", u"C:\\data\\report.txt", 9, 4, 0, ""},
      {"missing file", u"C:\\data\\none.txt", TYK_OPEN_EXISTING, 2, RC_FILE_NOT_FOUND, "report"},
      {"truncate missing", u"C:\\data\\none.txt", TYK_TRUNCATE_EXISTING, 4, RC_FILE_NOT_FOUND, "report"},
      {"missing folder", u"C:\\nowhere\\x.txt", TYK_CREATE_ALWAYS, 4, RC_PATH_NOT_FOUND, "report"},
      {"unmapped drive", u"Q:\\x.txt", TYK_OPEN_EXISTING, 2, RC_PATH_NOT_FOUND, "report"},
      {"bad name", u"C:\\data\\a?b", TYK_OPEN_EXISTING, 2, RC_INVALID_NAME, "report"},
  };
  for (const TFileOpenCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Some rows empty the file, so it is written afresh for each one.
    Tmp.WriteFile("c/Data/Report.TXT", "report");
    TykBasFile f;
    TResultCode rc = f.Open(c.Path, c.Disposition, c.Access, 1, 0);
    EXPECT_EQ(rc, c.Result) << std::hex << rc;
    EXPECT_EQ(f.IsOpen(), rc == 0);
    // Close is also called after a failed open, and comes before the content is read back from
    // disk.
    f.Close();
    EXPECT_EQ(Tmp.ReadFile("c/Data/Report.TXT"), c.ContentAfter);
  }
  EXPECT_FALSE(Tmp.Exists("c/Data/none.txt"));
}

TEST_F(FileTest, AccessFlagsSharingAndReadOnlyFiles) {
  TykBasFile reader;
  ASSERT_EQ(reader.Open(u"C:\\data\\report.txt", TYK_OPEN_EXISTING, 2, 1, 0), 0);
  EXPECT_TRUE(reader.CanRead());
  EXPECT_FALSE(reader.CanWrite());
  EXPECT_TRUE(reader.IsFile());
  EXPECT_FALSE(reader.IsMarked());
  EXPECT_LT(reader.WriteAt(0, "x", 1, nullptr, nullptr), 0);

  // The scan opens share read only, so a writer is refused meanwhile.
  TykBasFile writer;
  EXPECT_EQ(writer.Open(u"C:\\data\\report.txt", TYK_OPEN_EXISTING, 2 | 4, 1, 0), RC_SHARING_VIOLATION);
  EXPECT_FALSE(writer.IsOpen());
  reader.Close();
  EXPECT_FALSE(reader.CanRead());
  // The same object can be opened again after a refused open.
  EXPECT_EQ(writer.Open(u"C:\\data\\report.txt", TYK_OPEN_EXISTING, 2 | 4, 1, 0), 0);
  writer.Close();

  // The writer has to be closed before this point, as the next open must be judged by the file's
  // mode alone.
  chmod((Tmp / "c/Data/Report.TXT").c_str(), 0444);
  TResultCode readOnlyAnswer = RC_ACCESS_DENIED;
#if defined(_WIN32)
  // The file layer gives the system's answer. Wine run by root lets the
  // owner write a read-only file; Windows refuses.
  if (std::FILE* probe = std::fopen((Tmp / "c/Data/Report.TXT").c_str(), "r+")) {
    std::fclose(probe);
    readOnlyAnswer = 0;
  }
#endif
  EXPECT_EQ(writer.Open(u"C:\\data\\report.txt", TYK_OPEN_EXISTING, 2 | 4, 1, 0), readOnlyAnswer);
  writer.Close();
  EXPECT_EQ(Tmp.ReadFile("c/Data/Report.TXT"), "report");
}

TEST_F(FileTest, LogIsAppendedAndDeleteOnCloseRemoves) {
  for (const char* line : {"first\r\n", "second\r\n"}) {
    TykBasFile log;
    ASSERT_EQ(log.Open(u"C:\\scan.log", TYK_OPEN_ALWAYS, 4, 1, 0), 0);
    // The second pass opens the existing file, so without this seek nothing here would put its
    // line after the 7 bytes of the first.
    ASSERT_EQ(log.Seek(0, 2), 0);
    ASSERT_EQ(log.Write(line, static_cast<uint32_t>(std::strlen(line)), nullptr, nullptr), 0);
  }
  EXPECT_EQ(Tmp.ReadFile("c/scan.log"), "first\r\nsecond\r\n");

  {
    TykBasFile scratch;
    // The access bit 8 and the last argument 1 set this open apart from the others; the file
    // exists while the object lives and goes with it.
    ASSERT_EQ(scratch.Open(u"C:\\scratch.bin", TYK_CREATE_NEW, 2 | 4 | 8, 0, 1), 0);
    EXPECT_TRUE(Tmp.Exists("c/scratch.bin"));
  }
  EXPECT_FALSE(Tmp.Exists("c/scratch.bin"));
}

TEST_F(FileTest, VirtualFileIsATemporaryFileRemovedOnClose) {
  {
    TykBasVirtualFile v;
    ASSERT_EQ(v.Create(100), 0);
    EXPECT_TRUE(v.CanRead());
    EXPECT_TRUE(v.CanWrite());
    EXPECT_EQ(v.Access(), 6u);
    std::vector<std::string> names = TempFiles();
    ASSERT_EQ(names.size(), 1u);
    const std::string n = names[0];
    // Eleven characters are "tyk", four upper-case hex digits and ".tmp".
    ASSERT_EQ(n.size(), 11u);
    EXPECT_EQ(n.substr(0, 3), "tyk");
    EXPECT_EQ(n.substr(7), ".tmp");
    EXPECT_EQ(n.substr(3, 4).find_first_not_of("0123456789ABCDEF"), std::string::npos);
    std::u16string path = v.FilePath();
    EXPECT_EQ(path, u"\\SystemRoot\\Temp\\" + std::u16string(n.begin(), n.end()));
    struct stat st;
    ASSERT_EQ(stat((Tmp / "c/Windows/Temp/" + n).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 100);

    // A second Create replaces the first file.
    ASSERT_EQ(v.Create(0), 0);
    names = TempFiles();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(names[0], n);
    ASSERT_EQ(v.WriteAt(0, "abc", 3, nullptr, nullptr), 0);
    ASSERT_EQ(v.Close(), 0);
    EXPECT_TRUE(TempFiles().empty());
    // Create works again after Close. The file is left open here so that its removal falls to the
    // destructor.
    ASSERT_EQ(v.Create(1), 0);
  }
  EXPECT_TRUE(TempFiles().empty()) << "the destructor removes the file";

  // Another handle cannot get at a temporary file: it is shared with nobody.
  TykBasVirtualFile v;
  ASSERT_EQ(v.Create(0), 0);
  TykBasFile other;
  // The second open offers every sharing mode with 7 and is still refused, so the refusal comes
  // from the first handle.
  EXPECT_EQ(other.Open(v.FilePath(), TYK_OPEN_EXISTING, 2, 7, 0), RC_SHARING_VIOLATION);
}

// Names already taken are passed over: the retry loop moves on to the next
// name instead of trying the same one again.
TEST_F(FileTest, VirtualFileNamesInUseArePassedOver) {
  // Unique ids count up: the next Create starts from the id after this one.
  LUID probe{};
  ASSERT_EQ(NtAllocateLocallyUniqueId(&probe), STATUS_SUCCESS);
  const uint64_t next = ((static_cast<uint64_t>(static_cast<uint32_t>(probe.HighPart)) << 32) | probe.LowPart) + 1;
  // The two halves of the 64-bit id are folded with XOR and the low 16 bits give the name. With a
  // high half of 0 and a next id of 0x12345, the names taken are tyk2345, tyk2346 and tyk2347; the
  // mask makes FFFF wrap to 0000.
  const uint32_t first = static_cast<uint32_t>(next) ^ static_cast<uint32_t>(next >> 32);
  std::vector<std::string> taken;
  for (uint32_t k = 0; k < 3; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "tyk%04X.tmp", (first + k) & 0xFFFF);
    Tmp.WriteFile(std::string("c/Windows/Temp/") + name, "in use");
    taken.push_back(name);
  }
  TykBasVirtualFile v;
  ASSERT_EQ(v.Create(1), 0);
  std::vector<std::string> names = TempFiles();
  // Three taken names and one new one make four; had a taken file been reused, there would be
  // three.
  EXPECT_EQ(names.size(), 4u);
  for (const std::string& name : taken) EXPECT_EQ(Tmp.ReadFile("c/Windows/Temp/" + name), "in use");
}

TEST_F(FileTest, VirtualFileWithoutTempFolderFailsAndLeavesNothing) {
  TTempFolder bare;
  bare.MakeDir("Windows");
  TDriveMapGuard guard({{'C', bare.Path()}});
  TykBasVirtualFile v;
  // The code is RC_ALREADY_EXISTS and not RC_PATH_NOT_FOUND, although the cause is a missing
  // folder. Create must not make that folder either.
  EXPECT_EQ(v.Create(10), RC_ALREADY_EXISTS);
  EXPECT_FALSE(v.IsOpen());
  EXPECT_FALSE(bare.Exists("Windows/Temp"));
}

}  // namespace
