/*
 * Tests for the hv::files wrappers against a real temporary folder. Writes get an explicit mode
 * whatever the umask, and by default replace a file or link whole instead of writing through it.
 * Reads, copies, moves, removals and extended attributes are checked for how they treat links,
 * special files and existing targets. Two resolvers keep paths inside a base folder or walk them
 * as the kernel would. Every call refuses a path with an embedded NUL. Errors are checked through
 * hasErrno and isNotFound rather than by their text. The xattr cases run once natively and once
 * with the sidecar store forced.
 */
#include "hv/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "support/data_bytes.h"
#include "support/temp_home.h"

namespace {

namespace files = hv::files;
using hvtest::TempDir;

// Joins a name under the temporary folder and returns it as a string, since the files API takes
// string paths.
std::string p(const TempDir& dir, const std::string& rel) { return (dir / rel).string(); }

TEST(FilesTest, AtomicWriteAppliesModeWhateverTheUmask) {
  TempDir dir;
  // A 077 umask would strip every group and other bit, so the exact modes checked below prove the
  // mode is applied after creation rather than masked at open.
  mode_t old = ::umask(077);
  ASSERT_TRUE(files::writeFile(p(dir, "a.txt"), "one", {0644, true, false}));
  ASSERT_TRUE(files::writeFile(p(dir, "private"), "secret", {0600, true, false}));
  // The 0755 is checked on the intermediate x as well as on z, so parents made along the way get
  // the same mode, not a default.
  ASSERT_TRUE(files::createDirectory(p(dir, "x/y/z"), 0755));
  ::umask(old);
  EXPECT_EQ(files::attributes(p(dir, "a.txt"))->mode, 0644u);
  EXPECT_EQ(files::attributes(p(dir, "private"))->mode, 0600u);
  EXPECT_EQ(files::attributes(p(dir, "x"))->mode, 0755u);
  EXPECT_EQ(files::attributes(p(dir, "x/y/z"))->mode, 0755u);

  // A rewrite replaces the content whole and leaves no temporary file behind.
  ASSERT_TRUE(files::writeFile(p(dir, "a.txt"), "two"));
  EXPECT_EQ(*files::readText(p(dir, "a.txt")), "two");
  // Exactly three names are listed, so the atomic rewrite left no temporary file beside a.txt.
  EXPECT_EQ(*files::listDirectory(dir.path().string()), (std::vector<std::string>{"a.txt", "private", "x"}));

  // Parents are made only when asked.
  EXPECT_FALSE(files::writeFile(p(dir, "new/b.txt"), "b"));
  // The third option field is what allows the missing new folder to be made; without it the same
  // write fails.
  EXPECT_TRUE(files::writeFile(p(dir, "new/b.txt"), "b", {0644, true, true}));
}

TEST(FilesTest, AtomicWriteReplacesALinkInsteadOfWritingThroughIt) {
  TempDir dir;
  ASSERT_TRUE(files::writeFile(p(dir, "target"), "keep"));
  ASSERT_TRUE(files::createSymlink(p(dir, "target"), p(dir, "link")));
  // The default atomic write replaces the link itself with a regular file, and target keeps its
  // old text.
  ASSERT_TRUE(files::writeFile(p(dir, "link"), "new"));
  EXPECT_EQ(*files::readText(p(dir, "target")), "keep");
  EXPECT_TRUE(files::isRegularFile(p(dir, "link")));

  ASSERT_TRUE(files::createSymlink(p(dir, "target"), p(dir, "link2")));
  // With the second option field false the write goes in place, and it refuses the link with ELOOP
  // rather than following it.
  auto direct = files::writeFile(p(dir, "link2"), "x", {0644, false, false});
  ASSERT_FALSE(direct);
  EXPECT_TRUE(files::hasErrno(direct.error(), ELOOP));
  // Appending is refused the same way, so target still reads "keep" afterwards.
  auto appended = files::appendToFile(p(dir, "link2"), "x");
  EXPECT_FALSE(appended);
  EXPECT_EQ(*files::readText(p(dir, "target")), "keep");
}

TEST(FilesTest, TestsDistinguishLinksAndFiles) {
  TempDir dir;
  ASSERT_TRUE(files::writeFile(p(dir, "f"), "x"));
  ASSERT_TRUE(files::createDirectory(p(dir, "d")));
  ASSERT_TRUE(files::createSymlink(p(dir, "f"), p(dir, "lf")));
  ASSERT_TRUE(files::createSymlink(p(dir, "missing"), p(dir, "dangling")));
  EXPECT_TRUE(files::isRegularFile(p(dir, "f")));
  EXPECT_FALSE(files::isRegularFile(p(dir, "lf")));
  EXPECT_TRUE(files::exists(p(dir, "lf")));
  EXPECT_TRUE(files::isSymlink(p(dir, "lf")));
  // exists follows the link and finds nothing, while existsNoFollow sees the link itself.
  EXPECT_FALSE(files::exists(p(dir, "dangling")));
  EXPECT_TRUE(files::existsNoFollow(p(dir, "dangling")));
  EXPECT_TRUE(files::isDirectory(p(dir, "d")));
  EXPECT_FALSE(files::isDirectory(p(dir, "f")));

  auto missing = files::readFile(p(dir, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(files::isNotFound(missing.error()));
  EXPECT_NE(missing.error().description.find("nope"), std::string::npos);
  EXPECT_TRUE(files::hasErrno(files::readFile(p(dir, "d")).error(), EISDIR));
  // The second argument caps the size read: 0 is smaller than the one-byte file, so the read fails
  // with EFBIG instead of truncating.
  EXPECT_TRUE(files::hasErrno(files::readFile(p(dir, "f"), 0).error(), EFBIG));
  // Only regular files are read: a device never ends, a pipe without a writer would block.
  ASSERT_TRUE(files::createSymlink("/dev/zero", p(dir, "zero")));
  ASSERT_EQ(::mkfifo(p(dir, "fifo").c_str(), 0644), 0);
  // Both special files end in EINVAL at once, rather than a read that never returns.
  EXPECT_TRUE(files::hasErrno(files::readFile(p(dir, "zero")).error(), EINVAL));
  EXPECT_TRUE(files::hasErrno(files::readFile(p(dir, "fifo")).error(), EINVAL));

  auto attrs = files::attributes(p(dir, "f"));
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->size, 1u);
  EXPECT_EQ(attrs->ownerId, ::getuid());
  EXPECT_EQ(files::attributes(p(dir, "lf"))->type, files::FileType::Symlink);
  // The second argument makes attributes follow the link, so the same path reports the target's
  // type.
  EXPECT_EQ(files::attributes(p(dir, "lf"), true)->type, files::FileType::Regular);
  ASSERT_TRUE(files::setModificationDate(p(dir, "f"), 1000.5));
  // The fractional half second survives the round trip, within 0.01.
  EXPECT_NEAR(files::attributes(p(dir, "f"))->modificationDate, 1000.5, 0.01);
}

TEST(FilesTest, CopyKeepsModesLinksAndAttributesAndRefusesToOverwrite) {
  TempDir dir;
  std::string src = p(dir, "Src.app");
  ASSERT_TRUE(files::createDirectory(src + "/Contents/MacOS", 0755));
  ASSERT_TRUE(files::writeFile(src + "/Contents/MacOS/run", "#!/bin/sh\n", {0755, true, false}));
  ASSERT_TRUE(files::writeFile(src + "/Contents/Info.plist", "<plist/>", {0644, true, false}));
  ASSERT_TRUE(files::createSymlink("MacOS/run", src + "/Contents/link"));
  ASSERT_TRUE(files::setXattr(src, "com.apple.application-instance", bytes("a-b-c-d")));
  // Contents is narrowed to 0700 only after its children exist, and the copy must still reproduce
  // that mode.
  ASSERT_TRUE(files::setMode(src + "/Contents", 0700));

  std::string dst = p(dir, "Copy.app");
  ASSERT_TRUE(files::copy(src, dst));
  EXPECT_EQ(files::attributes(dst + "/Contents/MacOS/run")->mode, 0755u);
  EXPECT_EQ(files::attributes(dst + "/Contents")->mode, 0700u);
  EXPECT_EQ(*files::readText(dst + "/Contents/Info.plist"), "<plist/>");
  // The link is copied as a link with its relative target text unchanged, not resolved to the
  // file.
  EXPECT_EQ(*files::readSymlink(dst + "/Contents/link"), "MacOS/run");
  // The attribute on the top folder travels with the copy too.
  EXPECT_EQ(*files::getXattr(dst, "com.apple.application-instance"), bytes("a-b-c-d"));

  auto again = files::copy(src, dst);
  ASSERT_FALSE(again);
  // A second copy onto an existing destination fails with EEXIST instead of merging or
  // overwriting.
  EXPECT_TRUE(files::hasErrno(again.error(), EEXIST));
  EXPECT_TRUE(files::isNotFound(files::copy(p(dir, "none"), p(dir, "x")).error()));
}

TEST(FilesTest, MoveRemoveAndReplace) {
  TempDir dir;
  ASSERT_TRUE(files::createDirectory(p(dir, "old.app/Contents")));
  ASSERT_TRUE(files::writeFile(p(dir, "old.app/Contents/v"), "1"));
  ASSERT_TRUE(files::createDirectory(p(dir, "new.app/Contents")));
  ASSERT_TRUE(files::writeFile(p(dir, "new.app/Contents/v"), "2"));

  // The first argument is the path being replaced and the second the item that takes its place;
  // the second name is gone afterwards.
  ASSERT_TRUE(files::replaceItem(p(dir, "old.app"), p(dir, "new.app")));
  EXPECT_EQ(*files::readText(p(dir, "old.app/Contents/v")), "2");
  EXPECT_FALSE(files::existsNoFollow(p(dir, "new.app")));

  // Replacing a path that does not exist yet is a move.
  ASSERT_TRUE(files::writeFile(p(dir, "n"), "n"));
  ASSERT_TRUE(files::replaceItem(p(dir, "fresh"), p(dir, "n")));
  EXPECT_EQ(*files::readText(p(dir, "fresh")), "n");

  ASSERT_TRUE(files::writeFile(p(dir, "m"), "m"));
  // Unlike replaceItem, move refuses an existing destination with EEXIST.
  EXPECT_TRUE(files::hasErrno(files::move(p(dir, "m"), p(dir, "fresh")).error(), EEXIST));
  ASSERT_TRUE(files::move(p(dir, "m"), p(dir, "m2")));
  EXPECT_FALSE(files::exists(p(dir, "m")));

  // Removing a folder removes links inside it, never what they point to.
  TempDir outside;
  ASSERT_TRUE(files::writeFile(p(outside, "precious"), "x"));
  ASSERT_TRUE(files::createSymlink(outside.path().string(), p(dir, "old.app/Contents/out")));
  // old.app holds a link to another temporary folder; removal unlinks it without descending, so
  // precious survives.
  ASSERT_TRUE(files::remove(p(dir, "old.app")));
  EXPECT_FALSE(files::existsNoFollow(p(dir, "old.app")));
  EXPECT_TRUE(files::exists(p(outside, "precious")));
  EXPECT_TRUE(files::isNotFound(files::remove(p(dir, "old.app")).error()));
  // removeIfExists succeeds on an absent path, where remove reports not found.
  EXPECT_TRUE(files::removeIfExists(p(dir, "old.app")));
}

TEST(FilesTest, ConfinedPathKeepsOutsideNamesInsideTheBase) {
  TempDir dir;
  std::string base = p(dir, "base");
  ASSERT_TRUE(files::createDirectory(base + "/sub"));
  ASSERT_TRUE(files::writeFile(base + "/file", "x"));
  TempDir outside;
  ASSERT_TRUE(files::createSymlink(outside.path().string(), base + "/escape"));
  ASSERT_TRUE(files::createSymlink("sub", base + "/inner"));

  // Each relative name is joined to the base after dropping "." and empty components, and names
  // that do not exist yet are allowed; "..a" and "b.." are plain names, not parent steps.
  const std::pair<const char*, const char*> good[] = {
      {"a.txt", "/a.txt"},     {"sub/new.txt", "/sub/new.txt"},
      {"./sub//x", "/sub/x"},  {"new/deeper/x", "/new/deeper/x"},
      {"..a/b..", "/..a/b.."},
  };
  for (const auto& [rel, suffix] : good) {
    auto r = files::confinedPath(base, rel);
    ASSERT_TRUE(r) << rel;
    EXPECT_EQ(*r, base + suffix);
  }
  // Absolute names, any ".." step even if it stays inside, names that reduce to the base itself,
  // and embedded NULs give EINVAL. Any link on the way gives ELOOP, even inner, which points
  // inside the base. A regular file used as a folder gives ENOTDIR.
  const std::pair<std::string, int> bad[] = {
      {"/etc/passwd", EINVAL},
      {"../x", EINVAL},
      {"sub/../../x", EINVAL},
      {"sub/..", EINVAL},
      {"", EINVAL},
      {".", EINVAL},
      {std::string("a\0b", 3), EINVAL},
      {"escape/x", ELOOP},
      {"escape", ELOOP},
      {"inner/x", ELOOP},
      {"file/x", ENOTDIR},
  };
  for (const auto& [rel, err] : bad) {
    auto r = files::confinedPath(base, rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_TRUE(files::hasErrno(r.error(), err)) << rel << " " << r.error().description;
  }
  EXPECT_TRUE(files::isPlainFileName("a.b"));
  // A plain name is one non-empty component other than "." or "..".
  for (const char* name : {"", ".", "..", "a/b"}) EXPECT_FALSE(files::isPlainFileName(name)) << name;
}

// A temporary's name belongs to one file's name only: a name that merely ends like it, or
// another file's temporary, is not it.
TEST(FilesTest, ATemporaryNameNamesItsOwnFile) {
  const std::string made = files::temporaryNameFor("list");
  EXPECT_TRUE(files::isTemporaryFileNameOf(made, "list")) << made;
  // The accepted form is a dot, the exact file name, ".tmp-" and exactly six letters or digits,
  // with nothing after.
  const std::pair<std::string, bool> cases[] = {
      {".list.tmp-Ab12Cd", true},
      {".list.tmp-Ab12C", false},    // five characters, not six
      {".list.tmp-Ab12C!", false},   // not a letter or digit
      {".xlist.tmp-Ab12Cd", false},  // another file's
      {".lis.tmp-Ab12Cd", false},
      {"list.tmp-Ab12Cd", false},  // no leading dot
      {".list.tmp-Ab12Cd.tmp-Ab12Cd", false},
      {".list", false},
  };
  for (const auto& [name, isIt] : cases) EXPECT_EQ(files::isTemporaryFileNameOf(name, "list"), isIt) << name;
  // The doubled suffix that failed for list is accepted when the file name itself is
  // list.tmp-Ab12Cd.
  EXPECT_TRUE(files::isTemporaryFileNameOf(".list.tmp-Ab12Cd.tmp-Ab12Cd", "list.tmp-Ab12Cd"));
}

// The system would read such a path only up to the NUL, which names a folder above it: each
// entry point refuses it, and the folder stays as it was.
TEST(FilesTest, EveryEntryPointRefusesAPathHoldingANul) {
  TempDir dir;
  const std::string folder = p(dir, "df");
  ASSERT_TRUE(files::createDirectory(folder + "/inner"));
  ASSERT_TRUE(files::writeFile(folder + "/kept", "x"));
  // The embedded NUL is kept in the string because the two-argument constructor counts it in the
  // length.
  const std::string cut = folder + std::string("\0x", 2);
  const std::string inside = cut + "/kept";
  const std::pair<const char*, hv::Status> refusals[] = {
      {"remove", files::remove(cut)},
      {"removeIfExists", files::removeIfExists(cut)},
      {"writeFile", files::writeFile(inside, "y")},
      {"writeFile non-atomic", files::writeFile(inside, "y", {.atomic = false})},
      {"appendToFile", files::appendToFile(inside, "y")},
      {"createDirectory", files::createDirectory(cut + "/made")},
      {"copy", files::copy(folder + "/kept", inside + "2")},
      {"copy from", files::copy(inside, p(dir, "copied"))},
      {"move", files::move(folder + "/kept", inside + "2")},
      {"replaceItem", files::replaceItem(inside, folder + "/kept")},
      {"setMode", files::setMode(cut, 0700)},
      {"setModificationDate", files::setModificationDate(cut, 0)},
      {"createSymlink", files::createSymlink(inside, p(dir, "link"))},
      {"setXattr", files::setXattr(cut, "name", {})},
      {"removeXattr", files::removeXattr(cut, "name")},
      {"readFile", hv::Status(files::readFile(inside).error())},
      {"attributes", hv::Status(files::attributes(cut).error())},
      {"listDirectory", hv::Status(files::listDirectory(cut).error())},
      {"readSymlink", hv::Status(files::readSymlink(cut).error())},
      {"getXattr", hv::Status(files::getXattr(cut, "name").error())},
      {"listXattrs", hv::Status(files::listXattrs(cut).error())},
      {"confinedPath", hv::Status(files::confinedPath(cut, "x").error())},
      {"createTemporaryDirectory", hv::Status(files::createTemporaryDirectory("t", cut).error())},
  };
  // Each call must fail with EINVAL; the calls returning values are folded into Status through
  // their error.
  for (const auto& [name, status] : refusals) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(files::hasErrno(status.error(), EINVAL)) << status.error().description;
  }
  // The yes-or-no queries have no error to carry, so each must answer false instead.
  for (bool answer :
       {files::exists(cut), files::existsNoFollow(cut), files::isDirectory(cut), files::isRegularFile(inside),
        files::isSymlink(cut), files::isExecutable(inside), files::isReadable(cut)})
    EXPECT_FALSE(answer);
  // The folder's listing and content show that no call removed, truncated or created anything at
  // the cut-off path.
  EXPECT_EQ(*files::listDirectory(folder), (std::vector<std::string>{"inner", "kept"}));
  EXPECT_EQ(*files::readText(folder + "/kept"), "x");
  EXPECT_FALSE(files::existsNoFollow(p(dir, "copied")));
}

TEST(FilesTest, ResolvedCreatingMissingWalksAsTheFileSystemWill) {
  TempDir dir;
  // realpath: the temporary folder itself may lie behind a link.
  const std::string base = *files::resolvedCreatingMissing(p(dir, "base"));
  ASSERT_TRUE(files::createDirectory(base + "/sub/deep"));
  ASSERT_TRUE(files::writeFile(base + "/file", "x"));
  ASSERT_TRUE(files::createSymlink(base + "/sub/deep", base + "/link"));
  ASSERT_TRUE(files::createSymlink("loop", base + "/loop"));
  ASSERT_TRUE(files::createSymlink(base + "/nothing", base + "/dangling"));

  // An empty tail returns the base, and "." and doubled slashes vanish. A missing part is appended
  // as written. After a link, ".." leaves from where the link leads, so /link/.. is sub, not the
  // base. A ".." after a missing folder cancels that folder.
  const std::pair<const char*, std::string> good[] = {
      {"", base},
      {"/./sub//deep/", base + "/sub/deep"},
      {"/new/more", base + "/new/more"},
      // ".." after a link leaves from where the link leads, also after a folder to create.
      {"/link/..", base + "/sub"},
      {"/nx/../link/..", base + "/sub"},
      {"/nx/../link/made", base + "/sub/deep/made"},
      {"/nx/ny/../../sub", base + "/sub"},
  };
  for (const auto& [rel, expected] : good) {
    auto r = files::resolvedCreatingMissing(base + rel);
    ASSERT_TRUE(r) << rel << " " << r.error().description;
    EXPECT_EQ(*r, expected) << rel;
  }
  // Relative or empty paths and NULs give EINVAL. A link to itself gives ELOOP. A dangling link
  // followed by more parts gives ENOENT, and a file used as a folder gives ENOTDIR.
  const std::pair<std::string, int> bad[] = {
      {"relative/x", EINVAL},      {"", EINVAL},
      {base + "/loop/x", ELOOP},   {base + "/dangling/x", ENOENT},
      {base + "/file/x", ENOTDIR}, {base + std::string("/a\0b", 4), EINVAL},
  };
  for (const auto& [path, err] : bad) {
    auto r = files::resolvedCreatingMissing(path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(files::hasErrno(r.error(), err)) << path << " " << r.error().description;
  }
}

// Each run forces the sidecar store on or off; TearDown turns forcing off so later tests use
// native attributes.
class XattrTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { files::setXattrSidecarForced(GetParam()); }
  void TearDown() override { files::setXattrSidecarForced(false); }
};

TEST_P(XattrTest, SetGetListRemove) {
  TempDir dir;
  std::string bundle = p(dir, "Halvane.app");
  ASSERT_TRUE(files::createDirectory(bundle));
  EXPECT_EQ(files::usesXattrSidecar(bundle), GetParam());

  auto absent = files::getXattr(bundle, "com.apple.quarantine");
  ASSERT_FALSE(absent);
  // An unset name fails with ENODATA in both modes, not with a not-found error.
  EXPECT_TRUE(files::hasErrno(absent.error(), ENODATA));

  hv::Data value = bytes("p1\\$\\$p2\\$\\$PROG");
  value.push_back(0);  // binary values survive
  ASSERT_TRUE(files::setXattr(bundle, "com.apple.application-instance", value));
  ASSERT_TRUE(files::setXattr(bundle, "com.apple.quarantine", bytes("0083;abc")));
  // A second set of the same name overwrites the value; the list below still holds it once.
  ASSERT_TRUE(files::setXattr(bundle, "com.apple.quarantine", bytes("0181;def")));
  EXPECT_EQ(*files::getXattr(bundle, "com.apple.application-instance"), value);
  EXPECT_EQ(*files::getXattr(bundle, "com.apple.quarantine"), bytes("0181;def"));
  EXPECT_EQ(*files::listXattrs(bundle),
            (std::vector<std::string>{"com.apple.application-instance", "com.apple.quarantine"}));
  // The third argument caps the value size, and the eight-byte value is refused with E2BIG rather
  // than cut short.
  EXPECT_TRUE(files::hasErrno(files::getXattr(bundle, "com.apple.quarantine", 3).error(), E2BIG));

  // The value moves with the item, and the folder lists no sidecar.
  ASSERT_TRUE(files::move(bundle, p(dir, "Moved.app")));
  EXPECT_EQ(*files::getXattr(p(dir, "Moved.app"), "com.apple.quarantine"), bytes("0181;def"));
  EXPECT_EQ(*files::listDirectory(dir.path().string()), std::vector<std::string>{"Moved.app"});

  ASSERT_TRUE(files::removeXattr(p(dir, "Moved.app"), "com.apple.quarantine"));
  EXPECT_FALSE(files::getXattr(p(dir, "Moved.app"), "com.apple.quarantine"));
  // Removing a name that is no longer set fails.
  EXPECT_FALSE(files::removeXattr(p(dir, "Moved.app"), "com.apple.quarantine"));
  EXPECT_TRUE(files::isNotFound(files::getXattr(p(dir, "none"), "x").error()));

  ASSERT_TRUE(files::remove(p(dir, "Moved.app")));
  EXPECT_TRUE(files::listDirectory(dir.path().string())->empty());
  if (GetParam()) {
    // In sidecar mode, removing the item also removes its sidecar file.
    EXPECT_FALSE(files::existsNoFollow(p(dir, "._Moved.app.xattr")));
  }
}

INSTANTIATE_TEST_SUITE_P(NativeAndSidecar, XattrTest, ::testing::Values(false, true));

TEST(FilesTest, NativeAttributesUseTheUserNamespace) {
  TempDir dir;
  ASSERT_TRUE(files::writeFile(p(dir, "f"), "x"));
  ASSERT_TRUE(files::setXattr(p(dir, "f"), "com.apple.application-instance", bytes("v")));
  char buffer[8];
  // The files API name is read here under the "user." prefix, so the native store keeps names in
  // the user namespace.
  ssize_t n = ::getxattr(p(dir, "f").c_str(), "user.com.apple.application-instance", buffer, sizeof buffer);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(files::linuxXattrName("com.apple.quarantine"), "user.com.apple.quarantine");
}

}  // namespace
