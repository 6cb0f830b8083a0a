/*
 * Checks two directory helpers against real files in a temporary directory: one creates a path
 * with its missing parents, the other lists a tree. Both report failure through a status that the
 * tests inspect, and the listing also returns its paths.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/archive_fixture.hpp"
#include "support/test_env.hpp"
#include "utils/files/files.hpp"

namespace {

namespace fs = std::filesystem;

TEST(CheckAndCreateDir, CreatesMissingAndLeavesExisting) {
  testenv::TempDir dir;
  // The umask belongs to the whole process, so it is fixed for this one call and restored before a
  // failing check can leave the test.
  const mode_t old = ::umask(022);
  const auto nested = dir.path() / "a/b/c";
  auto st = files::CheckAndCreateDir(nested.string());
  ::umask(old);
  ASSERT_TRUE(st);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(fs::status(dir.path() / "a").permissions(), fs::perms(0755));
  EXPECT_TRUE(files::CheckAndCreateDir(nested.string()));

  // An existing plain file is accepted and left unchanged; only a path beneath it fails.
  const auto file = dir.path() / "plain";
  archivetest::spit(file, "keep");
  EXPECT_TRUE(files::CheckAndCreateDir(file.string()));
  EXPECT_EQ(archivetest::slurp(file), "keep");

  EXPECT_FALSE(files::CheckAndCreateDir((file / "under").string()));
}

TEST(ListFiles, DepthFirstLexicalOrder) {
  testenv::TempDir dir;
  const std::string root = (dir.path() / "root").string();
  fs::create_directories(root + "/a");
  archivetest::spit(root + "/a/1.txt", "1");
  archivetest::spit(root + "/b.txt", "b");
  archivetest::spit(root + "/a.txt", "a");
  // The link is listed as an entry even when directories are left out, and it is not followed, so
  // no c/1.txt appears.
  fs::create_directory_symlink(root + "/a", root + "/c");

  auto [only, st] = files::ListFiles(root, true);
  ASSERT_TRUE(st);
  EXPECT_EQ(only,
            (std::vector<std::string>{root + "/a/1.txt", root + "/a.txt", root + "/b.txt", root + "/c"}));

  auto [all, st2] = files::ListFiles(root, false);
  ASSERT_TRUE(st2);
  EXPECT_EQ(all, (std::vector<std::string>{root, root + "/a", root + "/a/1.txt", root + "/a.txt",
                                           root + "/b.txt", root + "/c"}));

  auto [none, st3] = files::ListFiles(root + "/missing", true);
  ASSERT_FALSE(st3);
  EXPECT_EQ(st3.error().message, "lstat " + root + "/missing: no such file or directory");
  EXPECT_TRUE(none.empty());
}

}  // namespace
