/*
 * Puts two kinds of object into the handle table, one of which counts its live instances, so that
 * the test sees a close destroy the object, a typed lookup refuse the wrong kind and a closed
 * value stay retired.
 */
#include "platform/host_handle_table.h"

#include <gtest/gtest.h>

namespace {

struct TCounted : TPlatformObject {
  explicit TCounted(int* live) : Live(live) { ++*Live; }
  ~TCounted() override { --*Live; }
  int* Live;
};
struct TOther : TPlatformObject {};

TEST(HandleTable, InsertLookupCloseAndNoReuse) {
  int live = 0;
  HANDLE a = PlatformInsertHandle(std::make_unique<TCounted>(&live));
  HANDLE b = PlatformInsertHandle(std::make_unique<TOther>());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a, b);
  EXPECT_EQ(live, 1);
  EXPECT_NE(PlatformLookupHandleAs<TCounted>(a), nullptr);
  EXPECT_EQ(PlatformLookupHandleAs<TCounted>(b), nullptr) << "typed lookup checks the kind";
  EXPECT_EQ(NtClose(a), STATUS_SUCCESS);
  EXPECT_EQ(live, 0);
  EXPECT_EQ(NtClose(a), STATUS_INVALID_HANDLE) << "double close";
  EXPECT_EQ(PlatformLookupHandle(a), nullptr);
  // Inserted after a was closed, when its slot could be given out again.
  HANDLE c = PlatformInsertHandle(std::make_unique<TOther>());
  EXPECT_NE(c, a) << "closed handles are not handed out again";
  EXPECT_EQ(NtClose(nullptr), STATUS_INVALID_HANDLE);
  NtClose(b);
  NtClose(c);
}

}  // namespace
