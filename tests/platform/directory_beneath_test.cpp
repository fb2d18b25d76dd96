/*
 * Tests DirectoryBeneath, a handle on a folder whose opens, creations, writes, renames and
 * removals must stay beneath it. Each case runs twice, once with openat2 and once with the
 * stepwise walk, chosen through a global switch. The fixture builds a small tree with links that
 * lead outside it or back inside it. The cases check the errno of each refused path and that
 * nothing outside changes. They also check that handles follow their folder through renames, and
 * that removing a tree deeper than the bound is refused on a small stack without recursion.
 */
#include "hv/directory_beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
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
  // Target of the links that lead out of the root; its contents are checked unchanged after every
  // refused or removing call.
  TempDir outside;
  std::string root;
  void SetUp() override {
    // The switch is global, so it is set before any open here and put back in TearDown for the
    // tests that follow.
    DirectoryBeneath::setStepwiseForced(GetParam());
    root = (dir / "root").string();
    ASSERT_TRUE(files::createDirectory(root + "/sub/deep"));
    ASSERT_TRUE(files::writeFile(root + "/sub/file", "inside"));
    ASSERT_TRUE(files::writeFile(outside.path().string() + "/file", "outside"));
    ASSERT_TRUE(files::createSymlink(outside.path().string(), root + "/out"));
    // A relative link that stays inside the root, yet every walk through it is still refused with
    // ELOOP.
    ASSERT_TRUE(files::createSymlink("sub", root + "/inner"));
    ASSERT_TRUE(files::createSymlink(outside.path().string() + "/file", root + "/sub/outfile"));
  }
  void TearDown() override { DirectoryBeneath::setStepwiseForced(false); }
  // Reads by path and dereferences the result without a check, so only use it on a file known to
  // be readable.
  std::string read(const hv::OpenFile& file) { return *files::readText(file.path()); }
};

TEST_P(DirectoryBeneathTest, WalksReachWhatLiesBeneathAndFollowNoLink) {
  auto folder = DirectoryBeneath::open(root);
  ASSERT_TRUE(folder);
  // Dot components and doubled slashes are accepted as plain separators.
  auto file = folder->openFile("./sub//file", O_RDONLY);
  ASSERT_TRUE(file) << file.error().description;
  EXPECT_EQ(read(*file), "inside");
  auto deep = folder->openDirectory("sub/deep");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->path(), root + "/sub/deep");

  // Any link on the way gives ELOOP, wherever it leads; ".." and absolute paths give EINVAL. The
  // string is built with an explicit length of 5 so that its embedded NUL is kept and also gives
  // EINVAL.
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
  // O_CREAT does not let an open write through a link at the last name.
  EXPECT_TRUE(files::hasErrno(folder->openFile("sub/outfile", O_WRONLY | O_CREAT | O_TRUNC).error(), ELOOP));
  EXPECT_TRUE(files::hasErrno(folder->writeFile("out/w", "x").error(), ELOOP));
  // Nothing was created outside by the calls above.
  EXPECT_EQ(*files::listDirectory(outside.path().string()), std::vector<std::string>{"file"});
  EXPECT_EQ(*files::readText(outside.path().string() + "/file"), "outside");
}

TEST_P(DirectoryBeneathTest, CreatesRenamesWritesAndRemovesBeneathIt) {
  auto folder = DirectoryBeneath::open(root);
  ASSERT_TRUE(folder);
  std::vector<std::string> made;
  // A umask of 077 would strip 0755 down to 0700, so the mode checked below shows the requested
  // mode is applied despite the umask. The old umask is restored at once.
  const mode_t umask = ::umask(077);
  auto created = folder->openDirectory("sub/a/b", true, 0755, [&](const std::string& path) { made.push_back(path); });
  ::umask(umask);
  ASSERT_TRUE(created) << created.error().description;
  // The callback gets each folder it created, relative to the root, from the top down; "sub"
  // already existed and is not reported.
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
  // The handle holds a descriptor, not a path, so it still names the same inode under its new
  // name.
  EXPECT_EQ(created->attributes()->inode, files::attributes(root + "/moved/b")->inode);
  auto log = created->openFile("log", O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0600);
  ASSERT_TRUE(log) << log.error().description;
  ASSERT_TRUE(log->write("one "));
  ASSERT_TRUE(log->write("two"));
  EXPECT_EQ(*files::readText(root + "/moved/b/log"), "one two");
  ASSERT_TRUE(folder->rename("moved/b/log", "moved/b/kept"));
  EXPECT_EQ(log->attributes()->inode, files::attributes(root + "/moved/b/kept")->inode);
  // Two appends of "one " (4 bytes) and "two" (3 bytes) give 7.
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

// A chain of `depth` folders "a" made in the folder `parent` under `name`, with `file` at its end.
void makeChain(int parent, const std::string& name, size_t depth, const std::string& file) {
  // Each level is opened relative to the one above it, and the parent is closed, so only one
  // descriptor is ever held and no long path is ever built. For example, depth 3 with name "chain"
  // gives chain/a/a, with the link inside the last one.
  ASSERT_EQ(::mkdirat(parent, name.c_str(), 0700), 0);
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t level = 1; fd >= 0 && level < depth; ++level) {
    // If a level fails, the descriptor becomes -1, the loop ends and the assertion below fails.
    const int inner = ::mkdirat(fd, "a", 0700) == 0 ? ::openat(fd, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(fd);
    fd = inner;
  }
  ASSERT_GE(fd, 0);
  // The link is made through /proc/self/fd, so the deep folder is reached without spelling out its
  // path.
  ASSERT_TRUE(files::createSymlink(file, "/proc/self/fd/" + std::to_string(fd) + "/link"));
  ::close(fd);
}

// Takes the chain apart from the top, a level at a time, holding no descriptor down it.
void removeChain(int parent, const std::string& name) {
  for (;;) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // Moves the child up beside the top level as "chain-rest", empties the top level and removes
    // it, then renames the rest into its place. Each turn shortens the chain by one, and the last
    // level ends the loop because it has no "a".
    const bool deeper = ::renameat(fd, "a", parent, "chain-rest") == 0;
    ::unlinkat(fd, "link", 0);
    ::close(fd);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    if (!deeper || ::renameat(parent, "chain-rest", parent, name.c_str()) != 0) return;
  }
}

// The removal on a thread with a small stack: it must not take a stack frame a level.
hv::Status removeOnSmallStack(const DirectoryBeneath& folder, const std::string& relative) {
  // Shared with the thread by pointer; the references stay valid because the function joins before
  // it returns.
  struct Call {
    const DirectoryBeneath& folder;
    const std::string& relative;
    hv::Status status;
  } call{folder, relative, hv::Status()};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // 128u << 10 is 131072 bytes, small enough that a recursive removal thousands of levels deep
  // would overflow it.
  pthread_attr_setstacksize(&attributes, 128u << 10);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto* inner = static_cast<Call*>(argument);
        inner->status = inner->folder.remove(inner->relative);
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attributes);
  // pthread_create returns an error number rather than setting errno; no thread exists to join.
  if (started != 0) return hv::Error{"test", started, "no thread"};
  pthread_join(thread, nullptr);
  return call.status;
}

TEST_P(DirectoryBeneathTest, RemovesDeepTreesWithoutRecursionUpToItsBound) {
  auto folder = DirectoryBeneath::open(root);
  ASSERT_TRUE(folder);
  const std::string outsideFile = outside.path().string() + "/file";
  // As deep as the bound: gone whole, the link at its end removed, not followed.
  makeChain(folder->fd(), "chain", DirectoryBeneath::kRemoveDepthLimit, outsideFile);
  ASSERT_TRUE(removeOnSmallStack(*folder, "chain"));
  EXPECT_FALSE(files::existsNoFollow(root + "/chain"));
  // Far deeper: refused, logged by its callers, and what lies beyond the bound stays.
  makeChain(folder->fd(), "deep", 3000, outsideFile);
  const hv::Status refused = removeOnSmallStack(*folder, "deep");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(files::hasErrno(refused.error(), ELOOP)) << refused.error().description;
  EXPECT_NE(refused.error().description.find("levels"), std::string::npos) << refused.error().description;
  EXPECT_TRUE(files::existsNoFollow(root + "/deep/a/a"));
  // folder->remove refuses this chain, so it is taken apart with removeChain, which uses no
  // recursion and no deep paths.
  removeChain(folder->fd(), "deep");
  EXPECT_FALSE(files::existsNoFollow(root + "/deep"));
  EXPECT_EQ(*files::readText(outsideFile), "outside");
}

// The value false runs the openat2 walk and true forces the stepwise walk, through SetUp.
INSTANTIATE_TEST_SUITE_P(Openat2AndStepwise, DirectoryBeneathTest, ::testing::Values(false, true));

}  // namespace
