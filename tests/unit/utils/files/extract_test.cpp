/*
 * Runs the extraction functions of files.hpp on archives built for the purpose and checks what
 * they leave on disk. Each test writes its input under "in" and extracts towards "out", often
 * comparing the result with the sorted listing from tree(). Both directories lie in one temporary
 * sandbox, so a test can also list the whole sandbox and notice a file that landed beside the
 * destination. Where one test expects an exact tree from several archives, it clears "out" in
 * between, since leftovers would otherwise count as results.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "support/archive_fixture.hpp"
#include "support/test_env.hpp"
#include "utils/files/files.hpp"

namespace {

namespace fs = std::filesystem;
using archivetest::Entry;
using archivetest::Format;

// Every path below `root`, relative, sorted; directories end in "/" and links in "@".
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // is_directory() follows links, so the link test has to come first; the other way round a link
    // to a directory would be marked "/".
    if (it->is_symlink())
      rel += "@";
    else if (it->is_directory())
      rel += "/";
    out.push_back(rel);
  }
  // Directory iteration has no defined order, and the tests compare with fixed lists.
  std::sort(out.begin(), out.end());
  return out;
}

// googletest builds a new fixture, and so a new sandbox, for each test. SetUp() makes only "in";
// creating "out" is left to the extractor or to the test itself.
class Extract : public ::testing::Test {
 protected:
  testenv::TempDir sandbox;
  fs::path in() const { return sandbox.path() / "in"; }
  fs::path out() const { return sandbox.path() / "out"; }
  std::string src(const std::string& name) const { return (in() / name).string(); }
  void SetUp() override { fs::create_directories(in()); }

  const std::vector<Entry> snapEntries = {
      {"snap/", "", AE_IFDIR}, {"snap/1700000000", "{\"a\":1}"}, {"data.bin", "HEAD"}};
  // What tree() returns for snapEntries, so both lists have to change together.
  const std::vector<std::string> snapTree = {"data.bin", "snap/", "snap/1700000000"};
};

TEST_F(Extract, AutoExtractChoosesByName) {
  archivetest::write(in() / "snap.tar.gz", Format::TarGz, snapEntries);
  archivetest::write(in() / "snap.tgz", Format::TarGz, snapEntries);
  archivetest::write(in() / "snap.zip", Format::Zip, snapEntries);
  archivetest::write(in() / "snap.tar", Format::Tar, snapEntries);
  for (const char* name : {"snap.tar.gz", "snap.tgz", "snap.zip", "snap.tar"}) {
    SCOPED_TRACE(name);
    fs::remove_all(out());
    ASSERT_TRUE(files::AutoExtract(src(name), out().string()));
    EXPECT_EQ(tree(out()), snapTree);
    EXPECT_EQ(archivetest::slurp(out() / "snap/1700000000"), "{\"a\":1}");
  }
  // A lone .gz is decompressed into the destination under its name without ".gz".
  archivetest::gzip(in() / "log.gz", "line 1\nline 2\n");
  fs::remove_all(out());
  fs::create_directories(out());
  ASSERT_TRUE(files::AutoExtract(src("log.gz"), out().string()));
  EXPECT_EQ(archivetest::slurp(out() / "log"), "line 1\nline 2\n");
  archivetest::gzip(in() / "none.gz", "");
  ASSERT_TRUE(files::AutoExtract(src("none.gz"), out().string()));
  EXPECT_TRUE(fs::exists(out() / "none"));
  EXPECT_EQ(fs::file_size(out() / "none"), 0U);
}

// These names have no ending that AutoExtract acts on, the upper-case one included, so the type
// has to come from the content.
TEST_F(Extract, AutoExtractFallsBackToContent) {
  archivetest::write(in() / "SNAP.TGZ", Format::TarGz, snapEntries);
  archivetest::write(in() / "zipped", Format::Zip, snapEntries);
  archivetest::write(in() / "tarred", Format::TarGz, snapEntries);
  archivetest::gzip(in() / "plaingz", "just text");
  archivetest::spit(in() / "text", "hello there");
  archivetest::spit(in() / "empty", "");

  for (const char* name : {"SNAP.TGZ", "zipped", "tarred"}) {
    SCOPED_TRACE(name);
    fs::remove_all(out());
    ASSERT_TRUE(files::AutoExtract(src(name), out().string()));
    EXPECT_EQ(tree(out()), snapTree);
  }
  // The decompressed copy used for the content test stays next to the file.
  EXPECT_TRUE(fs::exists(in() / "tarred.tmp"));
  EXPECT_TRUE(fs::exists(in() / "SNAP.TGZ.tmp"));

  fs::remove_all(out());
  fs::create_directories(out());
  ASSERT_TRUE(files::AutoExtract(src("plaingz"), out().string()));
  // The last three characters are cut from the name even where they are not ".gz": "plaingz" less
  // "ngz" is "plai".
  EXPECT_EQ(archivetest::slurp(out() / "plai"), "just text");

  auto st = files::AutoExtract(src("text"), out().string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "无法识别文件类型: " + src("text"));
  st = files::AutoExtract(src("empty"), out().string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "EOF");
}

// Extraction stops at the refused entry but keeps what came before it: in the first case "ok.txt"
// precedes "../x.txt" and stays. "a/../../x.txt" starts inside the destination yet resolves to one
// level above it, so looking at the beginning of a name is not enough.
TEST_F(Extract, EntriesOutsideTheDestinationAreRefused) {
  struct Case {
    const char* name;
    Format format;
    std::vector<Entry> entries;
    std::vector<std::string> wantTree;  // what is left in the destination
  } cases[] = {
      {"zip dot-dot", Format::Zip, {{"ok.txt", "1"}, {"../x.txt", "evil"}}, {"ok.txt"}},
      {"zip absolute", Format::Zip, {{"/tmp/abs.txt", "evil"}}, {}},
      {"zip inner dot-dot", Format::Zip, {{"a/../../x.txt", "evil"}}, {}},
      {"tar dot-dot", Format::Tar, {{"../x.txt", "evil"}}, {}},
      {"tar absolute", Format::Tar, {{"/x.txt", "evil"}}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(out());
    const fs::path archive = in() / "bad";
    archivetest::write(archive, tc.format, tc.entries);
    auto st = tc.format == Format::Zip ? files::Unzip(archive.string(), out().string())
                                       : files::Untar(archive.string(), out().string());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with("illegal file path: ")) << st.error().message;
    // Expected content of the entire sandbox. For the first case this is "in/", "in/bad", "out/"
    // and "out/ok.txt"; an escaped "../x.txt" would show up as an extra "x.txt".
    std::vector<std::string> whole = {"in/", "in/bad"};
    // A refusal may come before the destination is made, so its absence is accepted.
    if (fs::exists(out())) {
      EXPECT_EQ(tree(out()), tc.wantTree);
      whole.push_back("out/");
      for (const std::string& p : tree(out())) whole.push_back("out/" + p);
    }
    std::sort(whole.begin(), whole.end());
    EXPECT_EQ(tree(sandbox.path()), whole) << "something was written outside the destination";
  }
}

TEST_F(Extract, LinksAreSkippedAndNeverFollowed) {
  const fs::path outside = sandbox.path() / "outside";
  fs::create_directories(outside);
  // The second entry passes through the name of the first: had the link been created, "evil.txt"
  // would land in "outside". The third is a hard link, which is missing from the expected tree as
  // well.
  archivetest::write(in() / "links.tar", Format::Tar,
                     {{"link", "", AE_IFLNK, outside.string()},
                      {"link/evil.txt", "evil"},
                      {"hard", "", AE_IFREG, "link/evil.txt", true},
                      {"a/b.txt", "b"}});
  ASSERT_TRUE(files::Untar(src("links.tar"), out().string()));
  // The link is skipped, so "link/" becomes a plain directory inside the destination.
  EXPECT_EQ(tree(out()), (std::vector<std::string>{"a/", "a/b.txt", "link/", "link/evil.txt"}));
  EXPECT_TRUE(fs::is_empty(outside));

  archivetest::write(in() / "links.zip", Format::Zip,
                     {{"zlink", "", AE_IFLNK, outside.string()}, {"f", "1"}});
  ASSERT_TRUE(files::Unzip(src("links.zip"), out().string()));
  // exists() follows links, and "outside" is there, so a link that had been created would be
  // found.
  EXPECT_FALSE(fs::exists(out() / "zlink"));

  // A link already in the destination is not followed either.
  fs::create_directory_symlink(outside, out() / "pre");
  // Here the link is on disk before extraction starts, so skipping link entries does not help; the
  // path itself has to be examined, and the call fails.
  archivetest::write(in() / "pre.tar", Format::Tar, {{"pre/x.txt", "evil"}});
  auto st = files::Untar(src("pre.tar"), out().string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "illegal file path: pre/x.txt");
  archivetest::write(in() / "pre2.tar", Format::Tar, {{"pre", "evil"}});
  EXPECT_FALSE(files::Untar(src("pre2.tar"), out().string()));
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(Extract, ModesFollowTheMask) {
  // The mask belongs to the whole process and is put back before the first ASSERT, which would
  // leave the test on failure. With 022, directories get 0777 less 022 = 0755 and files 0666 less
  // 022 = 0644.
  const mode_t old = ::umask(022);
  archivetest::write(in() / "m.zip", Format::Zip, {{"d/", "", AE_IFDIR}, {"d/e/f.txt", "x"}});
  const auto st = files::Unzip(src("m.zip"), out().string());
  ::umask(old);
  ASSERT_TRUE(st);
  EXPECT_EQ(fs::status(out() / "d").permissions(), fs::perms(0755));
  // "d/e" has no entry of its own; it is made as the parent of "f.txt" and gets the same mode as
  // "d".
  EXPECT_EQ(fs::status(out() / "d/e").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(out() / "d/e/f.txt").permissions(), fs::perms(0644));
}

TEST_F(Extract, FailuresAreReturned) {
  archivetest::spit(in() / "text", "not an archive at all, long enough to be read by the format probes ....");
  EXPECT_FALSE(files::Unzip(src("text"), out().string()));
  EXPECT_FALSE(files::Untar(src("text"), out().string()));
  archivetest::write(in() / "t.tgz", Format::TarGz, snapEntries);
  EXPECT_FALSE(files::Untar(src("t.tgz"), out().string())) << "a compressed tar is not a tar";

  auto st = files::Gunzip(src("text"), (out() / "x").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "gzip: invalid header");
  EXPECT_FALSE(fs::exists(out() / "x"));

  st = files::Unzip(src("missing.zip"), out().string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "open " + src("missing.zip") + ": no such file or directory");

  // A truncated gzip stream fails and the temporary tar is removed.
  archivetest::write(in() / "full.tgz", Format::TarGz, {{"big", std::string(200000, 'z')}});
  std::string bytes = archivetest::slurp(in() / "full.tgz");
  // Half of the stream still holds the gzip header, so decompression starts and fails on the
  // missing data.
  archivetest::spit(in() / "cut.tgz", bytes.substr(0, bytes.size() / 2));
  const std::string tmp = testenv::Get("TMPDIR").empty() ? "/tmp" : testenv::Get("TMPDIR");
  const auto countTemps = [&tmp] {
    return std::count_if(fs::directory_iterator(tmp), fs::directory_iterator(),
                         [](const fs::directory_entry& e) {
                           return e.path().filename().string().starts_with("vorratb-temp-");
                         });
  };
  // Compared with a count taken beforehand rather than with zero, because the temporary directory
  // is shared and may hold files from elsewhere.
  const auto before = countTemps();
  EXPECT_FALSE(files::UntarGz(src("cut.tgz"), out().string()));
  EXPECT_EQ(countTemps(), before);
}

}  // namespace
