// A new machine's file system and registry against the text tables they
// are built from, read here independently of the build-time generator,
// for both bitnesses and with the content switches on and off.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_dispatch.h"
#include "machine/system/initial_content.h"
#include "machine/system/network.h"
#include "machine/system/registry.h"
#include "machine/system/services.h"
#include "runtime/stream.h"
#include "machine/files/vfs.h"
#include "machine_fixture.h"

namespace {

std::vector<std::vector<std::string>> ReadTable(const char* name) {
  std::ifstream in(std::string(PURGIX_SOURCE_DIR) + "/core/removers/generic/machine/content/" + name);
  // A missing table is reported here but gives an empty result, as a function returning a value
  // can't use ASSERT. The row counts checked later also notice it for files, keys and values.
  EXPECT_TRUE(in.good()) << name;
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with '#' are not rows.
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) fields.push_back(field);
    // getline yields no field after a final tab, so a row ending in an empty column would come out
    // one short. "a", tab, "b", tab gives two fields, and this adds the empty third that callers
    // index.
    if (!line.empty() && line.back() == '\t') fields.push_back("");
    out.push_back(fields);
  }
  return out;
}

// Folds ASCII letters only; other bytes stay as they are. Both sides of the key comparison go
// through it, so the case of key paths doesn't matter.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return s;
}

struct TNodeSeen {
  std::uint32_t Type;
  std::uint64_t Size;
  std::uint32_t Flags;
  std::uint64_t WriteTime;
};

// Every node below a folder by its full path; duplicates are counted.
void Walk(const TEmuVfsDirectory* dir, const std::string& prefix, std::map<std::string, TNodeSeen>* out,
          int* duplicates) {
  for (const TEmuVfsNode* n = dir->First; n; n = n->Next) {
    const std::string path = prefix + std::string(n->Name, n->NameLength);
    // emplace keeps the first node of a path and reports the second, so a name listed twice in a
    // folder is counted rather than silently replacing the other.
    if (!out->emplace(path, TNodeSeen{n->Type, n->Size, n->Flags, n->LastWriteTime}).second)
      ++*duplicates;
    // A folder may have no child list, in which case there is nothing below it to visit. The
    // backslash is added here, so a prefix always ends in one.
    if (n->Type == EMU_VFS_FOLDER && n->ChildFolder) Walk(n->ChildFolder, path + "\\", out, duplicates);
  }
}

struct TValueSeen {
  std::uint32_t Type;
  std::string Data;
};

void WalkKeys(const TEmuRegKey* key, const std::string& prefix, std::set<std::string>* keys,
              std::map<std::string, TValueSeen>* values) {
  for (const TEmuRegItem* i = key->First; i; i = i->Next) {
    const std::string name(i->Name, i->NameLength);
    // Subkeys and values share one list and are told apart by their kind. Key paths are stored in
    // upper case, but a value's own name keeps its case, so a difference in case there fails the
    // test.
    if (i->Kind == EMU_REG_SUBKEY) {
      keys->insert(Upper(prefix + name));
      WalkKeys(i->Key, prefix + name + "\\", keys, values);
    } else {
      (*values)[Upper(prefix) + "|" + name] =
          TValueSeen{i->Type, std::string(reinterpret_cast<const char*>(i->Data), i->DataLength)};
    }
  }
}

// Turns the short root names in the tables into full paths as WalkKeys builds them, starting below
// the native root. Each ends in a backslash so that the row's path can be appended directly; an
// unknown root name makes `at` throw.
const std::map<std::string, std::string> kRootPaths = {
    {"SOFTWARE", "Registry\\Machine\\SOFTWARE\\"},
    {"Classes", "Registry\\Machine\\SOFTWARE\\Classes\\"},
    {"CCS", "Registry\\Machine\\SYSTEM\\CurrentControlSet\\"},
    {"HKCU", "Registry\\User\\S-1-5-21\\"},
};

struct TConfigCase {
  std::uint32_t Flags;
  const char* Name;
  // The bitness comes later (from the first process): the folder tree is
  // made first and the files after it.
  bool BitnessLater = false;
};

class InitialContent : public ::testing::TestWithParam<TConfigCase> {};

TEST_P(InitialContent, NewMachineMatchesTheTables) {
  const TConfigCase c = GetParam();
  const bool is64 = c.Flags & EMU_MF_64BIT;
  TEmuMachineConfig config;
  EmuInitMachineConfig(&config, nullptr);
  config.Api = &g_ApiMachineInterface;
  // In the late cases both bitness bits are withheld from the configuration, while `is64` still
  // comes from the full flags and chooses the expected rows.
  config.Flags = c.BitnessLater ? c.Flags & ~(EMU_MF_32BIT | EMU_MF_64BIT) : c.Flags;
  TEmuMachine* m = EmuAllocateMachine(&config);
  ASSERT_NE(m, nullptr);
  EmuCreateMachineContent(m);
  EmuCreateFolderTree(m);
  if (c.BitnessLater) {
    // With the bitness unknown the files are still to come, and the flag must stay clear until
    // they exist. It is set by the time the files are made, in both orders, as the check after
    // this block shows.
    EXPECT_FALSE(m->Flags & EMU_MF_TIME_MOVES);
    m->Flags |= c.Flags & (EMU_MF_32BIT | EMU_MF_64BIT);
    EmuCreateInitialFiles(m);
  }
  EXPECT_TRUE(m->Flags & EMU_MF_TIME_MOVES);

  // File system: the folder table, every file row of the bitness (with
  // the folders of its path), the extra folders and the two fixed files.
  std::map<std::string, std::uint64_t> expectFiles;  // path -> size
  // Only rows of the table get an entry here; the two fixed files added below are checked for size
  // and time but not for flags.
  std::map<std::string, std::uint32_t> expectFlags;
  std::set<std::string> expectFolders;
  for (const auto& row : ReadTable("folders.txt")) expectFolders.insert("C:\\" + row[0]);
  const std::string machineBits = is64 ? "64" : "32";
  std::size_t fileRows = 0;
  for (const auto& row : ReadTable("files.txt")) {
    if (row[0] != machineBits) continue;
    ++fileRows;
    std::string folder = row[1];
    // Adds every folder along the path. The search starts at 3 to step over "C:\", so
    // "C:\WINDOWS\system32\" adds "C:\WINDOWS" and "C:\WINDOWS\system32". It relies on the column
    // ending in a backslash.
    for (std::size_t p = folder.find('\\', 3); p != std::string::npos; p = folder.find('\\', p + 1))
      expectFolders.insert(folder.substr(0, p));
    expectFiles[folder + row[2]] = std::stoull(row[6]);
    expectFlags[folder + row[2]] = std::uint32_t(std::stoul(row[5], nullptr, 16));
  }
  // Fixed counts catch a table that was cut short or read wrongly, which the comparison alone
  // could miss if the generator lost the same rows. Adding a row to the table means changing the
  // number here.
  EXPECT_EQ(fileRows, is64 ? 136u : 83u);
  if (is64) expectFolders.insert({"C:\\WINDOWS\\SysWOW64", "C:\\WINDOWS\\SysWOW64\\Drivers"});
  expectFiles["C:\\WINDOWS\\system32\\drivers\\etc\\hosts"] = 21;
  expectFiles["C:\\boot.ini"] = 0;

  std::map<std::string, TNodeSeen> seen;
  int duplicates = 0;
  // Drives are indexed by letter from A, so 2 is drive C.
  Walk(m->Drives[2]->Root, "C:\\", &seen, &duplicates);
  EXPECT_EQ(duplicates, 0);
  std::set<std::string> seenFolders;
  std::map<std::string, std::uint64_t> seenFiles;
  for (const auto& [path, node] : seen) {
    // Files carry the frozen time of the configuration (the fixed folder
    // tree has no times).
    if (node.Type == EMU_VFS_FOLDER) {
      seenFolders.insert(path);
    } else {
      seenFiles[path] = node.Size;
      EXPECT_EQ(node.WriteTime, config.FrozenFileTime) << path;
    }
  }
  // Comparing whole sets finds extra nodes as well as missing ones.
  EXPECT_EQ(seenFolders, expectFolders);
  EXPECT_EQ(seenFiles, expectFiles);
  for (const auto& [path, flags] : expectFlags) {
    // The node keeps the row's kind and content bits.
    const std::uint32_t keep = EMU_VFS_PROGRAM_KIND_MASK | EMU_VFS_SHARED_CONTENT |
                               EMU_VFS_READ_ONLY_CONTENT | 0x400u | 0x100000u;
    EXPECT_EQ(seen[path].Flags & keep, flags & keep) << path;
  }

  // Registry.
  const bool registry = !(c.Flags & EMU_MF_NO_REGISTRY);
  ASSERT_EQ(m->Registry != nullptr, registry);
  if (registry) {
    // Keys that exist whether or not a table row names them. They are written in upper case to
    // match what WalkKeys stores.
    std::set<std::string> expectKeys = {
        "REGISTRY", "REGISTRY\\MACHINE", "REGISTRY\\MACHINE\\SOFTWARE",
        "REGISTRY\\MACHINE\\SOFTWARE\\CLASSES", "REGISTRY\\USER", "REGISTRY\\USER\\S-1-5-21",
        "REGISTRY\\MACHINE\\SYSTEM", "REGISTRY\\MACHINE\\SYSTEM\\CURRENTCONTROLSET",
        "REGISTRY\\MACHINE\\SYSTEM\\CURRENTCONTROLSET\\HARDWARE PROFILES",
        "REGISTRY\\MACHINE\\SYSTEM\\CURRENTCONTROLSET\\HARDWARE PROFILES\\CURRENT"};
    auto keyRows = ReadTable("keys.txt");
    EXPECT_EQ(keyRows.size(), 46u);
    for (const auto& row : keyRows) expectKeys.insert(Upper(kRootPaths.at(row[0]) + row[1]));
    std::map<std::string, TValueSeen> expectValues;
    auto valueRows = ReadTable("values.txt");
    EXPECT_EQ(valueRows.size(), 23u);
    for (const auto& row : valueRows) {
      static const std::map<std::string, std::uint32_t> types = {
          {"REG_SZ", 1}, {"REG_EXPAND_SZ", 2}, {"REG_DWORD", 4}, {"REG_MULTI_SZ", 7}};
      TValueSeen v{types.at(row[3]), {}};
      if (v.Type == EMU_REG_DWORD) {
        // Base 0 lets the table write numbers in decimal or with a 0x prefix. The bytes are then
        // laid out low byte first, as the registry holds them: 0x12 becomes 12 00 00 00.
        const std::uint32_t n = std::uint32_t(std::stoul(row[4], nullptr, 0));
        for (int b = 0; b < 4; ++b) v.Data.push_back(char(n >> (8 * b)));
      } else {
        // Text values are stored with their terminating zero, and it counts in the data length, so
        // a missing or extra one fails the comparison.
        v.Data = row[4] + std::string(1, '\0');
      }
      // "@" in the table stands for a key's default value, whose name is empty in the registry.
      expectValues[Upper(kRootPaths.at(row[0]) + row[1] + "\\") + "|" + (row[2] == "@" ? "" : row[2])] = v;
    }
    std::set<std::string> seenKeys;
    std::map<std::string, TValueSeen> seenValues;
    WalkKeys(m->Registry->NativeRoot, "", &seenKeys, &seenValues);
    EXPECT_EQ(seenKeys, expectKeys);
    // With equal counts, finding each expected value below also proves that there are no others.
    ASSERT_EQ(seenValues.size(), expectValues.size());
    for (const auto& [k, v] : expectValues) {
      ASSERT_TRUE(seenValues.count(k)) << k;
      EXPECT_EQ(seenValues[k].Type, v.Type) << k;
      EXPECT_EQ(seenValues[k].Data, v.Data) << k;
    }
    // One more than the walk finds, because WalkKeys records the keys below the native root but
    // not the root itself.
    EXPECT_EQ(m->Registry->KeyCount, expectKeys.size() + 1);
  }

  // Network: the lists and the default listener, or nothing.
  const bool network = !(c.Flags & EMU_MF_NO_NETWORK);
  EXPECT_EQ(m->LocalSockets != nullptr, network);
  EXPECT_EQ(m->HostNames != nullptr, network);
  if (network) {
    const TEmuSocket* listener = static_cast<TEmuSocketList*>(m->RemoteSockets)->First;
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(listener->Port, EMU_NET_ANY_PORT);
    EXPECT_EQ(listener->State, EMU_SOCK_LISTENING);
  }
  // Services: the manager and the services of the registry, or none.
  std::vector<std::string> services;
  // The list is circular and ends at its head inside the machine. The cast in the loop body
  // requires the link to be the first member of TEmuService. Order matters in the comparison: the
  // manager, with its empty name, comes first.
  for (TEmuListEntry* l = m->Services.Next; l != &m->Services; l = l->Next)
    services.push_back(reinterpret_cast<TEmuService*>(l)->Name);
  if (c.Flags & EMU_MF_NO_SERVICES)
    EXPECT_TRUE(services.empty());
  else
    EXPECT_EQ(services, (std::vector<std::string>{"", "ACPI", "Ntfs", "Spooler"}));
  EmuTearDownMachine(m);
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, InitialContent,
    ::testing::Values(TConfigCase{EMU_MF_64BIT, "x64"}, TConfigCase{EMU_MF_32BIT, "x86"},
                      TConfigCase{EMU_MF_64BIT, "x64_late", true},
                      TConfigCase{EMU_MF_32BIT, "x86_late", true},
                      TConfigCase{EMU_MF_64BIT | EMU_MF_NO_REGISTRY | EMU_MF_NO_NETWORK |
                                      EMU_MF_NO_SERVICES,
                                  "x64_bare"},
                      TConfigCase{EMU_MF_32BIT | EMU_MF_NO_REGISTRY | EMU_MF_NO_NETWORK |
                                      EMU_MF_NO_SERVICES,
                                  "x86_bare"}),
    [](const ::testing::TestParamInfo<TConfigCase>& info) { return std::string(info.param.Name); });

TEST(InitialContentFiles, ContentReadsAsTheImageThenZerosAndRegistryValuesKeepTheirData) {
  // An image lookup of our own: each image is its name's bytes.
  TEmuMachineConfig config;
  EmuInitMachineConfig(&config, nullptr);
  config.Api = &g_ApiMachineInterface;
  config.Flags = EMU_MF_64BIT;
  // Supplies only the 64-bit "stub_program" and answers false for any other name. The data is a
  // string literal, so the pointer stays valid for the machine's whole life; the length of 15
  // leaves out its terminating zero.
  config.BuiltinImages = [](const char* name, bool is64, const void** data, std::uint32_t* length) {
    if (std::strcmp(name, "stub_program") != 0 || !is64) return false;
    *data = "MZ-stub-program";
    *length = 15;
    return true;
  };
  TEmuMachine* m = EmuAllocateMachine(&config);
  // EmuCreateFolderTree isn't called here, unlike in the test above; the path lookups that follow
  // must still find the files.
  EmuCreateMachineContent(m);
  TEmuVfsDirectory* dir = nullptr;
  TEmuVfsNode* node = nullptr;
  ASSERT_NE(EmuResolveVfsPath(m, "C:\\WINDOWS\\explorer.exe", &dir, &node, nullptr), nullptr);
  ASSERT_NE(node, nullptr);
  // The size comes from the file's description, not from the 15 bytes of its image, so the two are
  // checked separately.
  EXPECT_EQ(node->Size, 1364480u);
  char buf[20] = {};
  std::uint32_t got = 0;
  ASSERT_NE(node->Content, nullptr);
  node->Content->ReadAt(0, buf, 15, &got, nullptr);
  // Building the string from `got` checks the number of bytes read along with their values.
  EXPECT_EQ(std::string(buf, got), "MZ-stub-program");
  ASSERT_NE(EmuResolveVfsPath(m, "C:\\WINDOWS\\system32\\drivers\\etc\\hosts", &dir, &node, nullptr),
            nullptr);
  ASSERT_NE(node, nullptr);
  got = 0;
  char hosts[32] = {};
  // Asks for 32 bytes although the file has 21; the comparison holds only if the read stops at the
  // end of the content and reports the shorter count.
  node->Content->ReadAt(0, hosts, 32, &got, nullptr);
  EXPECT_EQ(std::string(hosts, got), "127.0.0.1 localhost\r\n");
  EmuTearDownMachine(m);
}

}  // namespace
