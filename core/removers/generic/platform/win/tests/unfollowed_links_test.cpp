// The links the Windows programs' walk does not follow: the full folder
// records turned into the walk's records (links marked, other reparse points
// read as what they hold), and the query of a path named directly, under
// Wine.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/nt_file.h"
#include "platform/win/unfollowed_links.h"

namespace {

constexpr uint32_t kJunction = 0xA0000003;      // junctions and mount points
constexpr uint32_t kSymbolicLink = 0xA000000C;
constexpr uint32_t kCompressed = 0x80000017;    // a file whose data is kept compressed
constexpr uint32_t kCloudFile = 0x9000001A;     // a placeholder of a synchronised folder

struct TFullEntry {
  std::u16string Name;
  uint32_t Attributes;
  uint32_t Tag;
};

void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) { std::memcpy(&bytes[at], &value, 4); }
uint32_t Get32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

// FILE_FULL_DIR_INFORMATION records as the system chains them: each at an
// 8-byte boundary, its tag at 64, its name at 68.
std::vector<uint8_t> FullRecords(const std::vector<TFullEntry>& entries) {
  std::vector<uint8_t> bytes;
  size_t last = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t start = (bytes.size() + 7) & ~size_t{7};
    bytes.resize(start + 68 + entries[i].Name.size() * 2, 0);
    Put32(bytes, start + 8, 0x11111111);  // a creation time, copied as it is
    Put32(bytes, start + 40, static_cast<uint32_t>(100 + i));  // end of file
    Put32(bytes, start + 56, entries[i].Attributes);
    Put32(bytes, start + 60, static_cast<uint32_t>(entries[i].Name.size() * 2));
    Put32(bytes, start + 64, entries[i].Tag);
    std::memcpy(&bytes[start + 68], entries[i].Name.data(), entries[i].Name.size() * 2);
    if (i) Put32(bytes, last, static_cast<uint32_t>(start - last));
    last = start;
  }
  return bytes;
}

struct TKindEntry {
  std::u16string Name;
  uint32_t Attributes;
  uint32_t EndOfFile;
};

std::vector<TKindEntry> KindRecords(const uint8_t* bytes, size_t used) {
  std::vector<TKindEntry> out;
  for (size_t at = 0; at + FILE_DIRECTORY_INFORMATION_HEADER <= used;) {
    const uint32_t nameBytes = Get32(bytes + at + 60);
    EXPECT_LE(at + FILE_DIRECTORY_INFORMATION_HEADER + nameBytes, used);
    EXPECT_EQ(Get32(bytes + at + 8), 0x11111111u);
    std::u16string name(nameBytes / 2, u'\0');
    std::memcpy(name.data(), bytes + at + FILE_DIRECTORY_INFORMATION_HEADER, nameBytes);
    out.push_back({name, Get32(bytes + at + 56), Get32(bytes + at + 40)});
    const uint32_t next = Get32(bytes + at);
    if (!next) break;
    at += next;
  }
  return out;
}

TEST(WalkListing, LinksAreMarkedAndOtherReparsePointsReadAsWhatTheyHold) {
  constexpr uint32_t kDir = FILE_ATTRIBUTE_DIRECTORY, kReparse = FILE_ATTRIBUTE_REPARSE_POINT, kFile = 0x20;
  struct TCase {
    TFullEntry Entry;
    uint32_t Attributes;  // as the walk is to see them
  };
  const TCase cases[] = {
      {{u"plain.exe", kFile, 0}, kFile},
      {{u"folder", kDir, 0}, kDir},
      {{u"Documents and Settings", kDir | kReparse | 0x6, kJunction}, kReparse},
      {{u"All Users", kDir | kReparse, kSymbolicLink}, kReparse},
      {{u"linked.dll", kFile | kReparse, kSymbolicLink}, kReparse},
      {{u"Desktop", kDir | kReparse, 0}, kReparse},  // Wine's link to a home folder
      {{u"notepad.exe", kFile | kReparse, kCompressed}, kFile},
      {{u"report.doc", kFile | kReparse | 0x400000, kCloudFile}, kFile | 0x400000},
      {{u"cloud folder", kDir | kReparse, kCloudFile}, kDir},
      {{u"a name of some length to see the records chained past it.txt", kFile, 0}, kFile},
  };
  std::vector<TFullEntry> entries;
  for (const TCase& c : cases) entries.push_back(c.Entry);
  const std::vector<uint8_t> full = FullRecords(entries);
  std::vector<uint8_t> out(full.size(), 0xCC);
  const size_t used = PlatformKindEntriesFromFull(full.data(), full.size(), out.data(), out.size());
  const std::vector<TKindEntry> got = KindRecords(out.data(), used);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].Entry.Name.begin(), cases[i].Entry.Name.end()));
    EXPECT_EQ(got[i].Name, cases[i].Entry.Name);
    EXPECT_EQ(got[i].Attributes, cases[i].Attributes);
    EXPECT_EQ(got[i].EndOfFile, 100 + i);
  }
}

TEST(WalkListing, RecordsOutsideWhatTheSystemFilledAreNotRead) {
  const std::vector<uint8_t> full = FullRecords({{u"first.txt", 0x20, 0}, {u"second.txt", 0x20, 0}});
  std::vector<uint8_t> out(full.size());
  struct TCase {
    const char* Name;
    size_t Filled, Room;
    size_t Entries;
  };
  const size_t second = (68 + 18 + 7) & ~size_t{7};
  const TCase cases[] = {
      {"all filled", full.size(), out.size(), 2},
      {"the second name cut by the fill", full.size() - 2, out.size(), 1},
      {"only the first filled", second, out.size(), 1},
      {"less than a header filled", 40, out.size(), 0},
      {"no room for the second", full.size(), 64 + 18 + 8, 1},
      {"no room at all", full.size(), 10, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t used = PlatformKindEntriesFromFull(full.data(), c.Filled, out.data(), c.Room);
    EXPECT_LE(used, c.Room);
    EXPECT_EQ(KindRecords(out.data(), used).size(), c.Entries);
  }
  // A chain that points back at itself ends instead of going round.
  std::vector<uint8_t> loop = FullRecords({{u"a", 0x20, 0}});
  Put32(loop, 0, 4);
  EXPECT_EQ(KindRecords(out.data(), PlatformKindEntriesFromFull(loop.data(), loop.size(), out.data(), out.size())).size(),
            1u);
}

// Under Wine: a plain folder and file are no links; the drive Wine maps to
// the host's root is refused with its reason, every other drive's root is
// scanned.
TEST(WalkListing, NamedPathsUnderWine) {
  const char* temp = std::getenv("TEMP");
  ASSERT_NE(temp, nullptr);
  const std::u16string folder(temp, temp + std::strlen(temp));
  std::u16string reason;
  EXPECT_FALSE(PlatformUnfollowedLink(folder.c_str(), &reason));
  EXPECT_FALSE(PlatformUnfollowedLink((folder + u"\\").c_str(), &reason));
  EXPECT_FALSE(PlatformUnfollowedLink(u"C:\\", &reason));
  EXPECT_FALSE(PlatformUnfollowedLink(u"relative\\path", &reason));
  EXPECT_FALSE(PlatformUnfollowedLink(u"\\SystemRoot", &reason));
  EXPECT_FALSE(PlatformUnfollowedLink(u"C:\\no such folder\\x.exe", &reason));
  if (PlatformWineHostPath(u"C:\\").empty()) GTEST_SKIP() << "not under Wine";
  int hostRoots = 0;
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    const char16_t root[] = {letter, u':', u'\\', 0};
    const bool hostRoot = PlatformWineHostPath(root) == "/";
    reason.clear();
    EXPECT_EQ(PlatformUnfollowedLink(root, &reason), hostRoot) << char(letter);
    if (hostRoot) {
      ++hostRoots;
      EXPECT_EQ(reason, u"Wine's drive for the host's root folder /, not scanned");
    }
  }
  EXPECT_LE(hostRoots, 1);
}

}  // namespace
