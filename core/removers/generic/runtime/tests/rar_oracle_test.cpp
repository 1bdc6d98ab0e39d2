// Checks the reader and the test archive builder against an independent RAR
// reader (lsar/unar). Skipped when those tools are not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/rar_reader.h"
#include "runtime/tests/rar_test_util.h"
#include "support/rar_builder.h"

namespace {

namespace fs = std::filesystem;

// Passes only when the shell finds the name and exits 0. The name goes into the command unquoted,
// so callers must pass a plain literal such as "unar".
bool HaveTool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Collects all standard output until end of file, then closes the pipe. The status is -1 when the
// pipe could not be opened, otherwise the raw wait status from pclose rather than an exit code: on
// Linux an exit code of 1 arrives as 256. Callers should therefore compare it with 0 only.
std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// Owns one scratch directory for the length of a scope. Path stays empty when mkdtemp fails, so a
// test has to check it before building file names from it. The destructor uses the error_code
// overload, so a failed removal does not throw during unwinding.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/purgix_rar_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    // mkdtemp replaces the trailing X characters in place, so it needs a writable, zero-terminated
    // buffer.
    buf.push_back(0);
    if (mkdtemp(buf.data())) Path = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    if (!Path.empty()) fs::remove_all(Path, ec);
  }
  fs::path Path;
};

// The stream is flushed and closed on return, so an external tool started afterwards sees the
// complete file.
void WriteFile(const fs::path& path, const TRarBytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The term i * 7 alone repeats every 256 bytes; adding i >> 8 shifts each page by one, so data
// copied from the wrong page is noticed. With seed 1, byte 0 is 1, byte 1 is 8 and byte 256 is 2.
TRarBytes Pattern(size_t n, uint8_t seed) {
  TRarBytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

// One entry as lsar sees it.
struct TLsarEntry {
  std::string Name;
  // The same -1 that the script prints for an entry without a compression method, so such an entry
  // never counts as stored.
  int Method = -1;
  bool Encrypted = false;
  bool Directory = false;
  uint64_t Offset = 0;
  uint64_t Length = 0;
  uint64_t Size = 0;
};

// lsar's JSON listing, flattened by python into one tab-separated line per
// entry: name, method, encrypted, directory, data offset, data length, size.
std::vector<TLsarEntry> LsarList(const fs::path& archive, bool* ok) {
  // Keys read with square brackets are required: if one is missing python raises, exits nonzero
  // and the listing counts as failed. Keys read with get fall back to a default. Just the first
  // part of the first solid object is used.
  const char* script =
      "import json,sys\n"
      "d=json.load(sys.stdin)\n"
      "for e in d['lsarContents']:\n"
      "  p=e['XADSolidObject'][0]['Parts'][0]\n"
      "  print('\\t'.join(str(x) for x in (e['XADFileName'],e.get('RARCompressionMethod',-1),"
      "e.get('XADIsEncrypted',0),e.get('XADIsDirectory',0),p['Offset'],p['InputLength'],"
      "e.get('XADFileSize',0))))\n";
  TempDir scriptDir;
  fs::path scriptPath = scriptDir.Path / "flatten.py";
  {
    std::ofstream f(scriptPath);
    f << script;
  }
  int status = 0;
  // A shell pipeline reports the status of its last command, here python. A failing lsar is
  // noticed because its missing or broken output makes json.load fail. The timeouts keep a hanging
  // tool from blocking the test run.
  std::string out = RunCommand("timeout 60 lsar -j '" + archive.string() + "' | timeout 60 python3 '" +
                            scriptPath.string() + "'",
                        &status);
  *ok = status == 0;
  std::vector<TLsarEntry> entries;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) f.push_back(field);
    // A tab or newline inside a name would change the field count. Such a row clears ok instead of
    // reaching the number conversions with shifted fields.
    if (f.size() != 7) {
      *ok = false;
      continue;
    }
    TLsarEntry e;
    e.Name = f[0];
    e.Method = std::stoi(f[1]);
    e.Encrypted = f[2] != "0";
    e.Directory = f[3] != "0";
    e.Offset = std::stoull(f[4]);
    e.Length = std::stoull(f[5]);
    e.Size = std::stoull(f[6]);
    entries.push_back(e);
  }
  return entries;
}

TEST(RarOracle, ReaderListsWhatAnIndependentReaderCallsStored) {
  if (!HaveTool("lsar") || !HaveTool("python3")) GTEST_SKIP() << "lsar or python3 not installed";
  TRarBuilder b;
  b.AddStored("alpha.exe", Pattern(5000, 1));
  TRarTestMember compressed;
  compressed.Name = "packed.dll";
  compressed.Data = Pattern(300, 2);
  compressed.Method = 0x33;
  compressed.UnpackedSize = 1000;
  b.AddMember(compressed);
  TRarTestMember encrypted;
  encrypted.Name = "secret.exe";
  encrypted.Data = Pattern(64, 3);
  encrypted.Flags = 0x04;
  b.AddMember(encrypted);
  b.AddDirectory("folder");
  b.AddStored("folder\\beta.txt", RarText("beta"));
  // Not a file block, so neither reader may report it. Its data still has to be stepped over to
  // reach the members behind it.
  b.AddBlock(0x7A, 0, TRarBytes(25, 0), RarText("sub-block data"));
  b.AddStored(std::string(250, 'L') + ".bin", Pattern(10, 4));
  TRarTestMember large;
  large.Name = "large.exe";
  large.Data = Pattern(77, 5);
  large.Large = true;
  b.AddMember(large);
  b.AddStored("empty.txt", {});
  const TRarBytes bytes = b.Finish();

  TempDir dir;
  ASSERT_FALSE(dir.Path.empty());
  fs::path archive = dir.Path / "mixed.rar";
  WriteFile(archive, bytes);
  bool ok = false;
  std::vector<TLsarEntry> entries = LsarList(archive, &ok);
  ASSERT_TRUE(ok) << "lsar could not list the archive";
  // Eight file blocks were added, counting the directory, the compressed and the encrypted member;
  // the sub-block is not an entry.
  ASSERT_EQ(entries.size(), 8u);

  // What lsar calls a plain stored file, with its data where lsar finds it.
  std::vector<TLsarEntry> stored;
  for (const TLsarEntry& e : entries)
    if (e.Method == 0x30 && !e.Encrypted && !e.Directory) stored.push_back(e);

  TRarListing l = RarList(bytes);
  ASSERT_EQ(l.OpenRc, 0);
  ASSERT_EQ(l.Members.size(), stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(stored[i].Name);
    // lsar shows the archive's backslashes as slashes; the reader keeps the
    // Windows form the archive holds.
    std::string name = stored[i].Name.substr(0, RAR_MAX_NAME - 1);
    std::replace(name.begin(), name.end(), '/', '\\');
    EXPECT_EQ(l.Members[i].Name, RarWiden(name));
    EXPECT_EQ(l.Members[i].Size, stored[i].Size);
    // Checked before the slice below, because an offset beyond the archive would form iterators
    // outside the vector.
    ASSERT_LE(stored[i].Offset + stored[i].Length, bytes.size());
    TRarBytes want(bytes.begin() + static_cast<ptrdiff_t>(stored[i].Offset),
                   bytes.begin() + static_cast<ptrdiff_t>(stored[i].Offset + stored[i].Length));
    EXPECT_EQ(l.Members[i].Data, want);
    EXPECT_EQ(l.Members[i].ExtractRc, 0);
  }
}

// Covers the opposite direction: unar unpacks what the builder wrote, and the reader's data must
// match both the unpacked files and the original input.
TEST(RarOracle, IndependentReaderExtractsTheBuildersStoredMembers) {
  if (!HaveTool("unar")) GTEST_SKIP() << "unar not installed";
  TRarBuilder b;
  std::map<std::string, TRarBytes> files = {
      {"one.exe", Pattern(4096, 9)},
      {"two.dll", Pattern(12345, 10)},
      {"three.txt", RarText("three\r\n")},
  };
  for (const auto& [name, data] : files) b.AddStored(name, data);
  TRarTestMember large;
  large.Name = "four.bin";
  large.Data = Pattern(999, 11);
  large.Large = true;
  b.AddMember(large);
  // Recorded after the loop that adds stored members, so the member with 64-bit size fields is not
  // added twice but still takes part in the comparison.
  files[large.Name] = large.Data;
  const TRarBytes bytes = b.Finish();

  TempDir dir;
  ASSERT_FALSE(dir.Path.empty());
  fs::path archive = dir.Path / "stored.rar";
  WriteFile(archive, bytes);
  fs::path out = dir.Path / "out";
  int status = 0;
  // The -D option stops unar from creating an enclosing directory, so files land directly under
  // out. Input from /dev/null keeps a prompt from waiting for an answer.
  std::string log = RunCommand("timeout 60 unar -q -D -o '" + out.string() + "' '" + archive.string() +
                            "' </dev/null 2>&1",
                        &status);
  ASSERT_EQ(status, 0) << log;  // unar checks every header and data CRC

  TRarListing l = RarList(bytes);
  ASSERT_EQ(l.Members.size(), files.size());
  for (const TRarListed& m : l.Members) {
    // Narrowing each 16-bit character loses nothing here because the names are plain ASCII.
    std::string name(m.Name.begin(), m.Name.end());
    SCOPED_TRACE(name);
    std::ifstream f(out / name, std::ios::binary);
    ASSERT_TRUE(f.good());
    TRarBytes theirs((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(m.Data, theirs);
    EXPECT_EQ(m.Data, files[name]);
  }
}

}  // namespace

namespace {

// The builder's header CRCs, which the independent reader does not check,
// against published values: the CRC-32 check value and the end-of-archive
// block every archiver writes (C4 3D 7B 00 40 07 00).
TEST(RarOracle, BuilderCrcMatchesPublishedValues) {
  const char* check = "123456789";
  EXPECT_EQ(RarCrc32(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
  TRarBuilder b;
  const TRarBytes bytes = b.Finish();
  // Finish appends the end block last and it has no data, so the final seven bytes are the whole
  // block, with its CRC in the first two.
  const TRarBytes end(bytes.end() - 7, bytes.end());
  EXPECT_EQ(end, (TRarBytes{0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00}));
}

}  // namespace
