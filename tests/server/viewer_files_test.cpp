// The viewer's files: only plain names in the folder itself, read once, whatever the request.
#include "viewer_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace wayfern::server {
namespace {

// Each test starts from a folder holding two servable files, a dot file, a subfolder and a symlink
// into a second folder. Load turns a folder into a set of files or an error text, and Find then
// maps a raw request target to one of those files or to null.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class ViewerFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write(dir_.File("index.html"), "<!doctype html>");
    Write(dir_.File("viewer.js"), "let a = 1;");
    Write(dir_.File(".secret"), "hidden");
    mkdir(dir_.File("sub").c_str(), 0700);
    Write(dir_.File("sub/inner.js"), "inner");
    Write(outside_.File("passwd"), "root:x:0:0");
    // A failed assertion here makes gtest skip the test body, so "/link.txt" cannot pass as
    // unserved merely because the link was never made.
    ASSERT_EQ(symlink(outside_.File("passwd").c_str(), dir_.File("link.txt").c_str()), 0);
  }

  testing::TempDir dir_;
  testing::TempDir outside_;
};

TEST_F(ViewerFilesTest, ServesPlainNamesOnly) {
  auto files = ViewerFiles::Load(dir_.path());
  ASSERT_TRUE(files.ok()) << files.error().text;
  struct Case {
    const char* target;
    const char* body;  // null: not served
  };
  // A query or fragment does not take part in the lookup: "/viewer.js?v=2#x" finds viewer.js, and
  // "/?k=1" finds index.html as "/" does.
  const Case cases[] = {
      {"/", "<!doctype html>"},
      {"/?k=1", "<!doctype html>"},
      {"/index.html", "<!doctype html>"},
      {"/viewer.js", "let a = 1;"},
      {"/viewer.js?v=2#x", "let a = 1;"},
      {"/.secret", nullptr},
      {"/sub/inner.js", nullptr},
      {"/sub", nullptr},
      {"/link.txt", nullptr},
      {"/../passwd", nullptr},
      {"/%2e%2e/passwd", nullptr},
      {"//viewer.js", nullptr},
      {"viewer.js", nullptr},
      {"/viewer.js/", nullptr},
      {"/VIEWER.JS", nullptr},
      {"/viewer.js\r\nX-Evil: 1", nullptr},
      {"", nullptr},
      {"/missing.js", nullptr},
  };
  for (const Case& c : cases) {
    const ViewerFile* file = files->Find(c.target);
    if (!c.body) {
      EXPECT_EQ(file, nullptr) << c.target;
      continue;
    }
    ASSERT_NE(file, nullptr) << c.target;
    EXPECT_EQ(file->body, c.body) << c.target;
  }
  // Both results are dereferenced unchecked because the loop above already asserted that these
  // targets are found.
  EXPECT_EQ(files->Find("/")->contentType, "text/html; charset=utf-8");
  EXPECT_EQ(files->Find("/viewer.js")->contentType, "text/javascript; charset=utf-8");
}

TEST_F(ViewerFilesTest, FoldersThatCannotServeAreRefusedWithAReason) {
  testing::TempDir empty;
  auto none = ViewerFiles::Load(empty.path());
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().text.find("has no index.html"), std::string::npos);
  auto missing = ViewerFiles::Load(empty.File("nowhere"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text.find("cannot be read"), std::string::npos);
  // A file over the size limit.
  {
    // The inner scope closes the stream, so the file has its full size before Load looks at it.
    std::ofstream big(dir_.File("big.js"));
    // Writing one byte at offset 8388609 gives a file of 8388610 bytes, two over 8 MiB, without
    // writing the rest.
    big.seekp((8 << 20) + 1);
    big.put('x');
  }
  auto large = ViewerFiles::Load(dir_.path());
  ASSERT_FALSE(large.ok());
  EXPECT_NE(large.error().text.find("too large"), std::string::npos);
}

}  // namespace
}  // namespace wayfern::server
