#include "hv/directory_beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/temp_home.h"

namespace {

namespace files = hv::files;
using hv::DirectoryBeneath;
using hvtest::TempDir;

// Each case runs with openat2 and with the walk one name at a time (older kernels).
class DirectoryBeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  TempDir dir;
  TempDir outside;
  std::string root;
  void SetUp() override {
    DirectoryBeneath::setStepwiseForced(GetParam());
    root = (dir / "root").string();
    ASSERT_TRUE(files::createDirectory(root + "/sub/deep"));
    ASSERT_TRUE(files::writeFile(root + "/sub/file", "inside"));
    ASSERT_TRUE(files::writeFile(outside.path().string() + "/file", "outside"));
    ASSERT_TRUE(files::createSymlink(outside.path().string(), root + "/out"));
    ASSERT_TRUE(files::createSymlink("sub", root + "/inner"));
    ASSERT_TRUE(files::createSymlink(outside.path().string() + "/file", root + "/sub/outfile"));
  }
  void TearDown() override { DirectoryBeneath::setStepwiseForced(false); }
  std::string read(const hv::OpenFile& file) { return *files::readText(file.path()); }
};

TEST_P(DirectoryBeneathTest, WalksReachWhatLiesBeneathAndFollowNoLink) {
  auto folder = DirectoryBeneath::open(root);
  ASSERT_TRUE(folder);
  auto file = folder->openFile("./sub//file", O_RDONLY);
  ASSERT_TRUE(file) << file.error().description;
  EXPECT_EQ(read(*file), "inside");
  auto deep = folder->openDirectory("sub/deep");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->path(), root + "/sub/deep");

  const std::pair<std::string, int> refused[] = {
      {"out/file", ELOOP},          {"inner/file", ELOOP},     {"sub/outfile", ELOOP},
      {"../root/sub/file", EINVAL}, {"/etc/hostname", EINVAL}, {std::string("sub\0x", 5), EINVAL},
      {"sub/missing", ENOENT},
  };
  for (const auto& [relative, err] : refused) {
    SCOPED_TRACE(relative);
    auto opened = folder->openFile(relative, O_RDONLY);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(files::hasErrno(opened.error(), err)) << opened.error().description;
  }
  EXPECT_TRUE(files::hasErrno(folder->openDirectory("out").error(), ELOOP));
  // Creating never goes through a link either.
  EXPECT_TRUE(files::hasErrno(folder->openDirectory("out/made", true).error(), ELOOP));
  EXPECT_TRUE(files::hasErrno(folder->openDirectory("out", true).error(), ELOOP));
  EXPECT_TRUE(files::hasErrno(folder->openDirectory("sub/file", true).error(), ENOTDIR));
  EXPECT_TRUE(files::hasErrno(folder->openFile("sub/outfile", O_WRONLY | O_CREAT | O_TRUNC).error(), ELOOP));
  EXPECT_TRUE(files::hasErrno(folder->writeFile("out/w", "x").error(), ELOOP));
  EXPECT_EQ(*files::listDirectory(outside.path().string()), std::vector<std::string>{"file"});
  EXPECT_EQ(*files::readText(outside.path().string() + "/file"), "outside");
}

TEST_P(DirectoryBeneathTest, CreatesRenamesWritesAndRemovesBeneathIt) {
  auto folder = DirectoryBeneath::open(root);
  ASSERT_TRUE(folder);
  std::vector<std::string> made;
  const mode_t umask = ::umask(077);
  auto created = folder->openDirectory("sub/a/b", true, 0755, [&](const std::string& path) { made.push_back(path); });
  ::umask(umask);
  ASSERT_TRUE(created) << created.error().description;
  EXPECT_EQ(made, (std::vector<std::string>{"sub/a", "sub/a/b"}));
  EXPECT_EQ(files::attributes(root + "/sub/a/b")->mode, 0755u);

  ASSERT_TRUE(created->writeFile("note", "one"));
  ASSERT_TRUE(folder->writeFile("sub/a/b/note", "two"));
  EXPECT_EQ(*files::readText(root + "/sub/a/b/note"), "two");
  EXPECT_EQ(*created->list(), std::vector<std::string>{"note"});  // no temporary file left
  // A link where the file goes is replaced, not written through.
  ASSERT_TRUE(folder->writeFile("sub/outfile", "replaced"));
  EXPECT_EQ(folder->attributes("sub/outfile")->type, files::FileType::Regular);
  EXPECT_EQ(*files::readText(outside.path().string() + "/file"), "outside");

  ASSERT_TRUE(folder->rename("sub/a", "moved"));
  EXPECT_EQ(*files::readText(root + "/moved/b/note"), "two");
  // The handle goes with the folder it holds, and so does its identity.
  EXPECT_EQ(*created->list(), std::vector<std::string>{"note"});
  EXPECT_EQ(created->attributes()->inode, files::attributes(root + "/moved/b")->inode);
  auto log = created->openFile("log", O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0600);
  ASSERT_TRUE(log) << log.error().description;
  ASSERT_TRUE(log->write("one "));
  ASSERT_TRUE(log->write("two"));
  EXPECT_EQ(*files::readText(root + "/moved/b/log"), "one two");
  ASSERT_TRUE(folder->rename("moved/b/log", "moved/b/kept"));
  EXPECT_EQ(log->attributes()->inode, files::attributes(root + "/moved/b/kept")->inode);
  EXPECT_EQ(log->attributes()->size, 7u);
  ASSERT_TRUE(folder->createSymlink(outside.path().string(), "moved/b/out"));
  ASSERT_TRUE(folder->makeDirectory("moved/empty", 0700));
  EXPECT_EQ(files::attributes(root + "/moved/empty")->mode, 0700u);
  // A tree goes with its links, never what they lead to.
  ASSERT_TRUE(folder->remove("moved"));
  EXPECT_FALSE(files::existsNoFollow(root + "/moved"));
  EXPECT_TRUE(files::hasErrno(folder->remove("moved").error(), ENOENT));
  EXPECT_EQ(*files::readText(outside.path().string() + "/file"), "outside");
}

INSTANTIATE_TEST_SUITE_P(Openat2AndStepwise, DirectoryBeneathTest, ::testing::Values(false, true));

}  // namespace
