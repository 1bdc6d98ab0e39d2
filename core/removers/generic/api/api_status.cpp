#include "api/api_status.h"

#include "api/api_frame.h"
#include "machine/process.h"

namespace {

struct TApiStatusErrorRow {
  std::uint32_t Status;
  std::uint32_t Error;
};

// Searched from the first row; the first match wins.
constexpr TApiStatusErrorRow kRows[] = {
    {0x00000000, 0},    {0x40000000, 183},  {0x80000002, 998},  {0xC0000005, 998},
    {0xC0000004, 24},   {0xC0000003, 87},   {0x00000103, 997},  {0x80000005, 234},
    {0x80000006, 18},   {0x8000001A, 259},  {0xC0000001, 31},   {0xC0000008, 6},
    {0xC0000024, 6},    {0x8000000D, 299},  {0xC000000D, 87},   {0xC00000EF, 87},
    {0xC00000F0, 87},   {0xC00000F1, 87},   {0xC00000F2, 87},   {0xC00000F3, 87},
    {0xC0000017, 8},    {0xC0000018, 487},  {0xC0000019, 487},  {0xC000001A, 87},
    {0xC0000021, 5},    {0xC000002D, 487},  {0xC0000045, 87},   {0xC000004E, 87},
    {0xC000009F, 487},  {0xC00000A0, 487},  {0xC000010A, 5},    {0xC0000022, 5},
    {0xC0000023, 122},  {0xC0000034, 2},    {0xC0000035, 183},  {0xC000003A, 3},
    {0xC0000046, 288},  {0xC0000047, 298},  {0xC000009A, 1450}, {0xC0000141, 59},
};

}  // namespace

std::uint32_t ApiMapStatusToError(NTSTATUS status) {
  const auto value = static_cast<std::uint32_t>(status);
  for (const TApiStatusErrorRow& row : kRows)
    if (row.Status == value) return row.Error;
  return 317;
}

std::uint32_t ApiSetLastStatus(TCpuContext* cpu, NTSTATUS status) {
  const std::uint32_t error = ApiMapStatusToError(status);
  auto* thread = static_cast<TEmuThread*>(cpu->Thread);
  if (thread == nullptr) return error;
  const bool is64 = cpu->Mode == CPU_MODE_LONG;
  std::uint32_t value = static_cast<std::uint32_t>(status);
  cpu->WriteData(cpu, thread->TebAddress + (is64 ? API_TEB_LAST_STATUS_64 : API_TEB_LAST_STATUS_32),
                 4, &value);
  cpu->WriteData(cpu, thread->TebAddress + (is64 ? API_TEB_LAST_ERROR_64 : API_TEB_LAST_ERROR_32), 4,
                 &error);
  if (error != 0) cpu->Rflags |= CPU_FLAG_CF;
  return error;
}
