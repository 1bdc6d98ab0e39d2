/*
 * Replaces a file by its finished copy on a temporary folder mapped as drive C, and checks both
 * the success and that a failed call leaves the old content.
 */
#include <gtest/gtest.h>

#include "remover/file_replace.h"
#include "support/temp_drive.h"

namespace {

TEST(ReplaceFileWith, RenamesTheCopyOverTheOriginal) {
  TTempFolder drive;
  TDriveMapGuard map({{'C', drive.Path()}});
  drive.WriteFile("Dir/App.exe", "old");
  drive.WriteFile("Dir/App.exe.tmp", "new");
  // The case differs from the names on disk, so the drive map has to find Dir/App.exe regardless
  // of case.
  EXPECT_EQ(ReplaceFileWith(u"C:\\dir\\app.exe", u"C:\\DIR\\app.exe.tmp"), 0);
  EXPECT_EQ(drive.ReadFile("Dir/App.exe"), "new");
  EXPECT_FALSE(drive.Exists("Dir/App.exe.tmp"));
}

TEST(ReplaceFileWith, FailuresLeaveTheOriginal) {
  TTempFolder drive;
  TDriveMapGuard map({{'C', drive.Path()}});
  drive.WriteFile("a.exe", "old");
  EXPECT_LT(ReplaceFileWith(u"C:\\a.exe", u"C:\\missing.tmp"), 0);
  // Only C is mapped, so a path on D leads to no file.
  EXPECT_LT(ReplaceFileWith(u"C:\\a.exe", u"D:\\x.tmp"), 0);
  EXPECT_LT(ReplaceFileWith(u"C:\\a.exe", u""), 0);
  EXPECT_EQ(drive.ReadFile("a.exe"), "old");
}

}  // namespace
