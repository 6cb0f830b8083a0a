// The operator tool, run as a process on files made by the fixture generator.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/snap_builder.hpp"
#include "support/test_env.hpp"

namespace {

using namespace snaptest;

// The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed and
// the file closed before the tool is started on it.
void writeFile(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

TEST(VorraSnapshotTool, OneLinePerFileAndExitStatus) {
  testenv::TempDir dir;
  Record one;
  one.time = 11;
  one.xids = {F32(3, 0.25F)};
  Record broken;
  broken.time = 12;
  broken.xids = {U32(4, 1, 2)};
  writeFile(dir.path() / "good.bin", Encode(one));
  // The sound record comes first, so decoding fails after one snapshot has already been produced;
  // a file with just the broken record could not show that earlier results survive.
  writeFile(dir.path() / "bad.bin", Concat({Encode(one), Encode(broken)}));

  const std::string cmd = std::string(VORRA_SNAPSHOT_BIN) + " " + (dir.path() / "good.bin").string() + " " +
                          (dir.path() / "bad.bin").string() + " 2>/dev/null";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  // Reading to end of file before pclose keeps the tool from blocking on a full pipe or being
  // killed by a closed one.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  // pclose returns a wait status, not an exit code, hence the two macros below.
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);

  std::istringstream lines(out);
  std::string line;
  std::vector<boost::json::value> docs;
  while (std::getline(lines, line)) docs.push_back(boost::json::parse(line));
  ASSERT_EQ(docs.size(), 2U) << out;
  EXPECT_EQ(docs[0].at("file").as_string(), (dir.path() / "good.bin").string());
  EXPECT_TRUE(docs[0].at("error").is_null());
  // 0.25 is exact in binary, so widening the float to double keeps equality valid.
  EXPECT_EQ(
      docs[0].at("snapshots").as_array().at(0).at("snapInfo").at("xidList").at(0).at("data").as_double(),
      0.25);
  EXPECT_EQ(docs[1].at("snapshots").as_array().size(), 1U) << "records before the failure are kept";
  EXPECT_EQ(docs[1].at("error").as_string(), "snap文件读取XID数据ID类型错误");
}

}  // namespace
