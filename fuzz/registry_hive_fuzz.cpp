// Arbitrary bytes as the installation's SYSTEM hive, reached through the NT
// registry calls: open, walk every key, read every value, follow
// CurrentControlSet, then the changes the input asks for (each commits the
// hive, so they are asked for by the base block's file-name field, offset
// 0x30, which nothing reads: bit 0 sets a value, bit 1 deletes the first
// subkey, bit 2 deletes the value again). Nothing may crash, hang or leak
// whatever the file holds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host_handle_table.h"
#include "platform/nt_registry.h"

namespace {

std::string gBase;

// A drive C of its own for one input, removed when the input is done (the
// fuzzer may end without running exit handlers).
class TTree {
 public:
  TTree() {
    std::string root = gBase + "/purgix-hive-fuzz-XXXXXX";
    if (!mkdtemp(root.data())) abort();
    Root = root;
    const std::string config = Root + "/Windows/System32/config";
    std::filesystem::create_directories(config);
    Hive = config + "/SYSTEM";
    setenv("PURGIX_DRIVE_C", Root.c_str(), 1);
  }
  ~TTree() {
    std::error_code ec;
    std::filesystem::remove_all(Root, ec);
  }
  std::string Root, Hive;
};

UNICODE_STRING Counted(std::u16string_view s) {
  return UNICODE_STRING{static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2),
                        const_cast<char16_t*>(s.data())};
}

NTSTATUS Open(std::u16string_view name, HANDLE root, ACCESS_MASK access, HANDLE* key) {
  UNICODE_STRING n = Counted(name);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &n, OBJ_CASE_INSENSITIVE, root, nullptr);
  return NtOpenKey(key, access, &oa);
}

void Walk(HANDLE key, int depth, int* budget) {
  alignas(8) uint8_t buf[2048];
  ULONG got = 0;
  for (ULONG i = 0; *budget > 0; ++i, --*budget) {
    NTSTATUS s = NtEnumerateValueKey(key, i, KeyValueFullInformation, buf, sizeof buf, &got);
    if (s == STATUS_NO_MORE_ENTRIES || (!NT_SUCCESS(s) && s != STATUS_BUFFER_OVERFLOW)) break;
  }
  for (ULONG i = 0; *budget > 0 && depth < 16; ++i, --*budget) {
    if (!NT_SUCCESS(NtEnumerateKey(key, i, KeyBasicInformation, buf, sizeof buf, &got))) break;
    uint32_t length = 0;
    std::memcpy(&length, buf + offsetof(KEY_BASIC_INFORMATION, NameLength), 4);
    const size_t at = offsetof(KEY_BASIC_INFORMATION, Name);
    if (length > sizeof buf - at) continue;
    std::u16string name(length / 2, u'\0');
    std::memcpy(name.data(), buf + at, name.size() * 2);
    UNICODE_STRING value = Counted(name);
    NtQueryValueKey(key, &value, KeyValuePartialInformation, buf, sizeof buf, &got);
    HANDLE child = nullptr;
    if (NT_SUCCESS(Open(name, key, KEY_ALL_ACCESS, &child))) {
      Walk(child, depth + 1, budget);
      NtClose(child);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gBase = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The base block's checksum is made right and its sequence numbers equal
  // (a hive needing log replay is never written), so that mutations reach
  // the cells and the write path instead of ending at the first check.
  std::vector<uint8_t> bytes(data, data + size);
  if (bytes.size() >= 0x200) {
    std::memcpy(bytes.data() + 8, bytes.data() + 4, 4);
    uint32_t sum = 0;
    for (size_t i = 0; i < 0x1FC; i += 4)
      sum ^= uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 | uint32_t{bytes[i + 2]} << 16 |
             uint32_t{bytes[i + 3]} << 24;
    if (sum == 0) sum = 1;
    if (sum == 0xFFFFFFFFu) sum = 0xFFFFFFFEu;
    for (int i = 0; i < 4; ++i) bytes[0x1FC + i] = static_cast<uint8_t>(sum >> (8 * i));
  }
  TTree tree;
  FILE* f = fopen(tree.Hive.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(bytes.data(), 1, size, f) != size) abort();
  fclose(f);

  HANDLE root = nullptr;
  if (!NT_SUCCESS(Open(u"\\Registry\\Machine\\SYSTEM", nullptr, KEY_ALL_ACCESS, &root))) return 0;
  int budget = 4000;
  Walk(root, 0, &budget);
  HANDLE current = nullptr;
  if (NT_SUCCESS(Open(u"CurrentControlSet\\Control", root, KEY_READ, &current))) {
    Walk(current, 0, &budget);
    NtClose(current);
  }
  // Changes on whatever the file holds, as the input asks.
  const uint8_t changes = size > 0x30 ? data[0x30] : 0;
  UNICODE_STRING name = Counted(u"FuzzValue");
  const char16_t text[] = u"x";
  if (changes & 1) NtSetValueKey(root, &name, 0, REG_SZ, text, sizeof text);
  alignas(8) uint8_t buf[512];
  ULONG got = 0;
  if ((changes & 2) && NT_SUCCESS(NtEnumerateKey(root, 0, KeyBasicInformation, buf, sizeof buf, &got))) {
    uint32_t length = 0;
    std::memcpy(&length, buf + offsetof(KEY_BASIC_INFORMATION, NameLength), 4);
    const size_t at = offsetof(KEY_BASIC_INFORMATION, Name);
    if (length <= sizeof buf - at) {
      std::u16string first(length / 2, u'\0');
      std::memcpy(first.data(), buf + at, first.size() * 2);
      HANDLE child = nullptr;
      if (NT_SUCCESS(Open(first, root, KEY_ALL_ACCESS, &child))) {
        NtDeleteKey(child);
        NtClose(child);
      }
    }
  }
  if (changes & 4) NtDeleteValueKey(root, &name);
  NtClose(root);
  return 0;
}
