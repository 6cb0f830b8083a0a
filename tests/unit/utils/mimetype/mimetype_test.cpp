#include <gtest/gtest.h>

#include "utils/mimetype/mimetype.hpp"

namespace {

using mimetype::GetContentType;

TEST(GetContentType, ExtensionRules) {
  const std::string xlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  EXPECT_EQ(GetContentType("report.XLSX"), xlsx);
  EXPECT_EQ(GetContentType("dir/report.xlsx"), xlsx);
  EXPECT_EQ(GetContentType("archive.tar.gz"), GetContentType(".gz"));
  EXPECT_EQ(GetContentType("README"), "application/octet-stream");
  EXPECT_EQ(GetContentType("dir.d/file"), "application/octet-stream");
  EXPECT_EQ(GetContentType("strange.zz-unknown"), "application/octet-stream");
}

TEST(GetContentType, HostRegistryFirstThenTable) {
  // Extensions the host's registry does not know come from the table.
  for (const auto& [ext, type] : mimetype::extraMIMETypes()) {
    if (!mimetype::hostTypeByExtension(ext).empty()) continue;
    SCOPED_TRACE(std::string(ext));
    EXPECT_EQ(GetContentType("f" + std::string(ext)), type);
    EXPECT_EQ(GetContentType("F" + std::string(ext)), type) << "case of the name does not matter";
  }
  // Where the host answers (Debian's media-types registry here), its answer wins over the table.
  EXPECT_EQ(GetContentType("notes.md"), "text/markdown");
  EXPECT_EQ(GetContentType("run.LOG"), "text/plain; charset=utf-8");
  EXPECT_EQ(mimetype::extraMIMETypes().size(), 92U);
  EXPECT_EQ(mimetype::extraMIMETypes().at(".log"), "text/plain; charset=utf-8");
}

}  // namespace
