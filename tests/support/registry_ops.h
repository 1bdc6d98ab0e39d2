// Small helpers over the NT registry calls for tests that fill and inspect
// hives (header only: they are compiled into the test that uses them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_handle_table.h"
#include "platform/nt_registry.h"

namespace registry_ops {

inline UNICODE_STRING Counted(std::u16string_view text) {
  UNICODE_STRING s;
  s.Length = static_cast<USHORT>(text.size() * 2);
  s.MaximumLength = s.Length;
  s.Buffer = const_cast<char16_t*>(text.data());
  return s;
}

// Opens an absolute key path (\Registry\Machine\...) or one below `root`.
inline NTSTATUS Open(std::u16string_view path, ACCESS_MASK access, HANDLE* key,
                     HANDLE root = nullptr) {
  UNICODE_STRING name = Counted(path);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, root, nullptr);
  return NtOpenKey(key, access, &oa);
}

inline NTSTATUS Create(std::u16string_view path, ACCESS_MASK access, HANDLE* key,
                       ULONG* disposition = nullptr, HANDLE root = nullptr) {
  UNICODE_STRING name = Counted(path);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, root, nullptr);
  return NtCreateKey(key, access, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
}

// Creates every missing key along an absolute path.
inline NTSTATUS CreatePath(std::u16string_view path) {
  NTSTATUS status = STATUS_SUCCESS;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != u'\\') continue;
    std::u16string_view prefix = path.substr(0, i);
    if (prefix.size() <= std::u16string_view(u"\\Registry\\Machine\\SYSTEM").size()) continue;
    HANDLE key = nullptr;
    status = Create(prefix, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;
    NtClose(key);
  }
  return status;
}

inline NTSTATUS SetValue(std::u16string_view path, std::u16string_view name, ULONG type,
                         const void* data, size_t size) {
  HANDLE key = nullptr;
  NTSTATUS status = Open(path, KEY_SET_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING n = Counted(name);
  status = NtSetValueKey(key, &n, 0, type, data, static_cast<ULONG>(size));
  NtClose(key);
  return status;
}

// A string value with its terminating zero.
inline NTSTATUS SetString(std::u16string_view path, std::u16string_view name,
                          std::u16string_view text, ULONG type = REG_SZ) {
  std::u16string data(text);
  data.push_back(0);
  return SetValue(path, name, type, data.data(), data.size() * 2);
}

inline NTSTATUS SetDword(std::u16string_view path, std::u16string_view name, uint32_t v) {
  uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                      static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  return SetValue(path, name, REG_DWORD, bytes, 4);
}

// Reads a value's type and data; the status of the failing call otherwise.
inline NTSTATUS Query(std::u16string_view path, std::u16string_view name, ULONG* type,
                      std::vector<uint8_t>* data) {
  HANDLE key = nullptr;
  NTSTATUS status = Open(path, KEY_QUERY_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING n = Counted(name);
  ULONG needed = 0;
  status = NtQueryValueKey(key, &n, KeyValuePartialInformation, nullptr, 0, &needed);
  if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) {
    std::vector<uint8_t> buf(needed);
    status = NtQueryValueKey(key, &n, KeyValuePartialInformation, buf.data(), needed, &needed);
    if (NT_SUCCESS(status)) {
      const size_t at = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      uint32_t length = 0;
      std::memcpy(type, buf.data() + offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), 4);
      std::memcpy(&length, buf.data() + offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), 4);
      data->assign(buf.begin() + at, buf.begin() + at + length);
    }
  }
  NtClose(key);
  return status;
}

inline bool KeyExists(std::u16string_view path) {
  HANDLE key = nullptr;
  if (!NT_SUCCESS(Open(path, KEY_READ, &key))) return false;
  NtClose(key);
  return true;
}

// The names of a key's subkeys, in enumeration order.
inline std::vector<std::u16string> SubkeyNames(std::u16string_view path) {
  std::vector<std::u16string> names;
  HANDLE key = nullptr;
  if (!NT_SUCCESS(Open(path, KEY_ENUMERATE_SUB_KEYS, &key))) return names;
  for (ULONG i = 0;; ++i) {
    std::vector<uint8_t> buf(64);
    ULONG got = 0;
    NTSTATUS status = NtEnumerateKey(key, i, KeyBasicInformation, buf.data(), static_cast<ULONG>(buf.size()), &got);
    if (status == STATUS_BUFFER_OVERFLOW) {
      buf.assign(got, 0);
      status = NtEnumerateKey(key, i, KeyBasicInformation, buf.data(), got, &got);
    }
    if (!NT_SUCCESS(status)) break;
    uint32_t length = 0;
    std::memcpy(&length, buf.data() + offsetof(KEY_BASIC_INFORMATION, NameLength), 4);
    std::u16string name(length / 2, u'\0');
    std::memcpy(name.data(), buf.data() + offsetof(KEY_BASIC_INFORMATION, Name), length);
    names.push_back(std::move(name));
  }
  NtClose(key);
  return names;
}

inline std::vector<uint8_t> Utf16Bytes(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

}  // namespace registry_ops
