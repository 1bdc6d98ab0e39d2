// Registry calls before any hive back end exists: every key is missing.
#include "platform/nt_registry.h"

// Answers the registry calls with fixed failures and keeps no state. Opening or creating a key
// nulls the caller's handle, if there is a place for it, and reports the name as not found, so no
// key handle is handed out here. The calls that take a key handle reject whatever they get,
// without looking at it.
NTSTATUS NtOpenKey(HANDLE* keyHandle, ACCESS_MASK, OBJECT_ATTRIBUTES*) {
  if (keyHandle) *keyHandle = nullptr;
  return STATUS_OBJECT_NAME_NOT_FOUND;
}
NTSTATUS NtCreateKey(HANDLE* keyHandle, ACCESS_MASK, OBJECT_ATTRIBUTES*, ULONG, UNICODE_STRING*,
                     ULONG, ULONG*) {
  if (keyHandle) *keyHandle = nullptr;
  return STATUS_OBJECT_NAME_NOT_FOUND;
}
NTSTATUS NtQueryValueKey(HANDLE, UNICODE_STRING*, KEY_VALUE_INFORMATION_CLASS, void*, ULONG,
                         ULONG*) {
  return STATUS_INVALID_HANDLE;
}
NTSTATUS NtSetValueKey(HANDLE, UNICODE_STRING*, ULONG, ULONG, const void*, ULONG) {
  return STATUS_INVALID_HANDLE;
}
NTSTATUS NtDeleteValueKey(HANDLE, UNICODE_STRING*) { return STATUS_INVALID_HANDLE; }
NTSTATUS NtEnumerateKey(HANDLE, ULONG, KEY_INFORMATION_CLASS, void*, ULONG, ULONG*) {
  return STATUS_INVALID_HANDLE;
}
NTSTATUS NtEnumerateValueKey(HANDLE, ULONG, KEY_VALUE_INFORMATION_CLASS, void*, ULONG, ULONG*) {
  return STATUS_INVALID_HANDLE;
}
NTSTATUS NtDeleteKey(HANDLE) { return STATUS_INVALID_HANDLE; }
NTSTATUS NtFlushKey(HANDLE) { return STATUS_INVALID_HANDLE; }
