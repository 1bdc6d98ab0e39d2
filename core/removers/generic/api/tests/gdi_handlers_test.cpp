// The gdi32 handlers called through their real stubs, in 32-bit and 64-bit
// guests: the remembered pixel and text colour, the device answers, and
// DIB sections as committed guest memory that DeleteObject gives back (and
// nothing else).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/handlers/handlers_window.h"
#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "platform/win_constants.h"
#include "machine/memory/virtual_memory.h"

namespace {


// A BITMAPINFO: its header (40 bytes) and one colour.
std::uint64_t BitmapInfo(TApiCallFixture& f, TScratch& s, std::int32_t width, std::int32_t height,
                         std::uint16_t bits, std::uint32_t sizeImage = 0) {
  const std::uint64_t at = s.Bytes(std::vector<std::uint8_t>(44, 0));
  f.PokeLe(at, 40, 4);
  f.PokeLe(at + 4, std::uint32_t(width), 4);
  f.PokeLe(at + 8, std::uint32_t(height), 4);
  f.PokeLe(at + 12, 1, 2);
  f.PokeLe(at + 14, bits, 2);
  f.PokeLe(at + 20, sizeImage, 4);
  return at;
}

TEST(GdiHandlers, OnePixelAndOneTextColour) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t dc = f.Call("user32!GetDC", {0}).Rax;
    ASSERT_EQ(dc, API_DEVICE_CONTEXT);
    struct Case {
      const char* Name;
      const char* Api;
      std::vector<std::uint64_t> Args;
      std::uint64_t Answer;
    } cases[] = {
        {"a pixel set", "gdi32!SetPixel", {dc, 3, 4, 0x123456}, 1},
        {"read back", "gdi32!GetPixel", {dc, 3, 4}, 0x123456},
        {"another place", "gdi32!GetPixel", {dc, 4, 3}, 0xFFFFFFFF},
        {"another device context", "gdi32!GetPixel", {0x2000, 3, 4}, 0xFFFFFFFF},
        {"set on another device context", "gdi32!SetPixel", {0x2000, 4, 3, 0x77}, 0},
        {"unchanged", "gdi32!GetPixel", {dc, 3, 4}, 0x123456},
        {"negative coordinates", "gdi32!SetPixel", {dc, 0xFFFFFFFF, 0xFFFFFFFE, 0x9}, 1},
        {"read back", "gdi32!GetPixel", {dc, 0xFFFFFFFF, 0xFFFFFFFE}, 0x9},
        {"first text colour", "gdi32!SetTextColor", {dc, 0xFF}, 0},
        {"second text colour", "gdi32!SetTextColor", {0, 0xFF00}, 0xFF},
        {"text colour of any device context", "gdi32!GetTextColor", {0x1234}, 0xFF00},
        {"technology", "gdi32!GetDeviceCaps", {dc, 2}, 1},
        {"bits per pixel", "gdi32!GetDeviceCaps", {dc, 12}, 0},
        {"technology without a device context", "gdi32!GetDeviceCaps", {0, 2}, 0},
        {"charset information", "gdi32!GetTextCharsetInfo", {dc, 0, 0}, 0xFFFFFFFF},
        {"character extra", "gdi32!GetTextCharacterExtra", {dc}, 0x80000000},
        {"character extra set", "gdi32!SetTextCharacterExtra", {dc, 5}, 0x80000000},
        {"cancel", "gdi32!CancelDC", {dc}, 0},  // not a multiple of 4
        {"cancel an aligned value", "gdi32!CancelDC", {0x1000}, 1},
        {"cancel nothing", "gdi32!CancelDC", {0}, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      TApiCallResult r = f.Call(c.Api, c.Args);
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Answer);
    }
    EXPECT_EQ(f.Call("gdi32!CancelDC", {0}).LastError, API_ERROR_INVALID_HANDLE);
  }
}

// A DIB section: rows padded to whole DWORDs, committed read-write, its
// address written to ppvBits, and a handle that decodes to that address.
TEST(GdiHandlers, DibSectionsAreCommittedMemoryUntilDeleted) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    const std::uint32_t key = f.Process->ProcessId ^ 0xF1F1;
    struct Case {
      const char* Name;
      std::int32_t Width, Height;
      std::uint16_t Bits;
      std::uint32_t SizeImage;
      std::uint64_t Committed;  // bytes of the region
    } cases[] = {
        {"16 x 16 at 32 bits", 16, 16, 32, 0, 0x1000},
        {"bottom-up rows", 3, -2, 24, 0, 0x1000},
        {"a 1 x 1 monochrome bitmap still fills a DWORD row", 1, 1, 1, 0, 0x1000},
        {"rows padded: 1,025 pixels of 24 bits in 3,076 bytes, 3 rows", 1025, 3, 24, 0, 0x3000},
        {"bit count 0 counts as 16", 2048, 2, 0, 0, 0x2000},
        {"no width: biSizeImage", 0, 5, 32, 0x5000, 0x5000},
        {"no width and no biSizeImage: 64 KB", 0, 5, 32, 0, 0x10000},
        {"a size no address space holds: the fallback", 0x7FFFFFFF, 0x7FFFFFFF, 32, 0, 0x10000},
        {"a negative width: the fallback", -5, 5, 32, 0x3000, 0x3000},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      const std::uint64_t bits = s.Cell(0xAAAAAAAAAAAAAAAA);
      TApiCallResult r = f.Call("gdi32!CreateDIBSection",
                                {API_DEVICE_CONTEXT, BitmapInfo(f, s, c.Width, c.Height, c.Bits, c.SizeImage),
                                 0, bits, 0, 0});
      ASSERT_TRUE(r.Returned);
      ASSERT_NE(r.Rax, 0u);
      const std::uint64_t address = f.PeekLe(bits, f.PointerSize());
      EXPECT_EQ(r.Rax ^ key, address);
      EXPECT_EQ(address & 0xFFFF, 0u);
      const TEmuRegion* region = EmuFindRegion(f.Process, address);
      ASSERT_NE(region, nullptr);
      EXPECT_EQ(region->Start, address);
      EXPECT_EQ(region->Size, c.Committed);
      // The memory is there to be written, up to its last byte.
      f.PokeLe(address + c.Committed - 1, 0x5A, 1);
      EXPECT_EQ(f.PeekLe(address + c.Committed - 1, 1), 0x5Au);
      EXPECT_EQ(f.Call("gdi32!DeleteObject", {r.Rax}).Rax, 1u);
      EXPECT_EQ(EmuFindRegion(f.Process, address), nullptr);
      // A second delete frees nothing and still answers TRUE.
      EXPECT_EQ(f.Call("gdi32!DeleteObject", {r.Rax}).Rax, 1u);
    }
    // Without ppvBits the section is made all the same.
    EXPECT_NE(f.Call("gdi32!CreateDIBSection", {0, BitmapInfo(f, s, 8, 8, 8), 0, 0, 0, 0}).Rax, 0u);
    EXPECT_FALSE(f.Call("gdi32!CreateDIBSection", {0, 0x10, 0, 0, 0, 0}).Returned);
  }
}

// DeleteObject gives back only what CreateDIBSection made: a value that
// decodes to the start of any other region (the default heap, the stack,
// memory the guest allocated) frees nothing.
TEST(GdiHandlers, DeleteObjectFreesOnlyDibSections) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint32_t key = f.Process->ProcessId ^ 0xF1F1;
    const TEmuRegion* heap = EmuFindRegion(f.Process, f.Process->DefaultHeap->Handle);
    const TEmuRegion* stack = EmuFindRegion(f.Process, f.Thread->StackReservationBase);
    const std::uint64_t own = f.Allocate(0x10000);
    ASSERT_NE(heap, nullptr);
    ASSERT_NE(stack, nullptr);
    for (std::uint64_t start : {heap->Start, stack->Start, own}) {
      SCOPED_TRACE(start);
      ASSERT_EQ(start & 0xFFFF, 0u);
      EXPECT_EQ(f.Call("gdi32!DeleteObject", {start ^ key}).Rax, 1u);
      const TEmuRegion* still = EmuFindRegion(f.Process, start);
      ASSERT_NE(still, nullptr);
      EXPECT_EQ(still->Start, start);
    }
    // Values that decode to nothing: TRUE, nothing freed.
    for (std::uint64_t v : {std::uint64_t(0), std::uint64_t(0x12345), std::uint64_t(0x20000 ^ key)})
      EXPECT_EQ(f.Call("gdi32!DeleteObject", {v}).Rax, 1u);
  }
}

}  // namespace
