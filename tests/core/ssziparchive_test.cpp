#include "core/SSZipArchive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hv/files.h"
#include "support/temp_home.h"
#include "support/zip_builder.h"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

std::string get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

time_t mtimeOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mtime;
}

// `size` bytes of numbered lines, about as compressible as logs (past 700 kB the same again).
std::string sampleText(std::mt19937& random, size_t size, unsigned spread) {
  std::string text;
  while (text.size() < std::min<size_t>(size, 700000))
    text += "line " + std::to_string(random() % spread) + (random() % 4 ? " " : "\n");
  while (text.size() < size) text += text.substr(0, size - text.size());
  text.resize(size);
  return text;
}

// Every path below `root`, relative, sorted ("dir/" for folders, "name@" for links).
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      rel += "@";
    else if (it->is_directory())
      rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Entry names of an archive, in order, with their stored attributes.
struct StoredEntry {
  std::string name;
  uint16_t encryption = 0;
  uint16_t method = 0;
};
std::vector<StoredEntry> entriesOf(const fs::path& archive) {
  std::vector<StoredEntry> out;
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    out.push_back({st.name, st.encryption_method, st.comp_method});
  }
  zip_discard(za);
  return out;
}

// An archive built entry by entry, as a hostile or foreign tool could write it.
using RawEntry = hvtest::RawZipEntry;
void build(const fs::path& archive, const std::vector<RawEntry>& entries) {
  ASSERT_EQ(hvtest::writeZip(archive.string(), entries), "");
}

RawEntry link(std::string name, std::string target) { return RawEntry::link(std::move(name), std::move(target)); }

// An entry the library refuses is named, and what was made for it is let go (the leak
// checker of the sanitizer build sees the rest).
TEST(ZipBuilderTest, AnEntryTheLibraryRefusesIsNamed) {
  hvtest::TempDir dir;
  const std::string error = hvtest::writeZip((dir / "twice.zip").string(), {{"same.txt", "a"}, {"same.txt", "b"}});
  EXPECT_EQ(error.rfind("same.txt: ", 0), 0u) << error;
}

class SSZipArchiveTest : public ::testing::Test {
 protected:
  hvtest::TempHome home_;
  hvtest::TempDir dir_;
  fs::path src() const { return dir_ / "src"; }
  fs::path zipPath() const { return dir_ / "out.zip"; }
  fs::path dest() const { return dir_ / "box" / "dest"; }
  // Something the archive must never reach: the destination's neighbourhood.
  fs::path outside() const { return dir_ / "box"; }

  void makeTree() {
    put(src() / "a.txt", "alpha");
    std::mt19937 random(42);
    std::string binary(100000, '\0');
    for (char& c : binary) c = static_cast<char>(random());
    put(src() / "sub" / "b.bin", binary, 0750);
    put(src() / "sub" / "deeper" / "c.txt", "gamma");
    fs::create_directories(src() / "empty");
    ASSERT_TRUE(
        hv::files::setModificationDate((src() / "a.txt").string(), 1577934246).ok());  // 2020-01-02, even seconds
  }
};

TEST_F(SSZipArchiveTest, FolderRoundTripKeepsContentsModesAndDates) {
  makeTree();
  std::vector<std::pair<unsigned long, unsigned long>> progress;
  ASSERT_TRUE(SSZipArchive::createZipFileAtPathWithContentsOfDirectory(
      zipPath().string(), src().string(), true, std::nullopt,
      [&](unsigned long done, unsigned long total) { progress.emplace_back(done, total); }));

  std::vector<std::string> names;
  for (const auto& e : entriesOf(zipPath())) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  // Folders with contents have no entry of their own; the empty one does.
  EXPECT_EQ(names, (std::vector<std::string>{"src/a.txt", "src/empty/", "src/sub/b.bin", "src/sub/deeper/c.txt"}));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, progress.back().second);
  EXPECT_EQ(progress.front().first, 1u);

  ASSERT_TRUE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string()));
  EXPECT_EQ(tree(dest()), (std::vector<std::string>{"src/", "src/a.txt", "src/empty/", "src/sub/", "src/sub/b.bin",
                                                    "src/sub/deeper/", "src/sub/deeper/c.txt"}));
  EXPECT_EQ(get(dest() / "src/a.txt"), "alpha");
  EXPECT_EQ(get(dest() / "src/sub/b.bin"), get(src() / "sub/b.bin"));
  EXPECT_EQ(modeOf(dest() / "src/sub/b.bin"), 0750u);
  EXPECT_EQ(mtimeOf(dest() / "src/a.txt"), 1577934246);

  // Without the parent's name the entries start at the folder's contents.
  ASSERT_TRUE(SSZipArchive::createZipFileAtPathWithContentsOfDirectory(zipPath().string(), src().string()));
  for (const auto& e : entriesOf(zipPath())) EXPECT_FALSE(e.name.starts_with("src/")) << e.name;
}

TEST_F(SSZipArchiveTest, FileListLeavesOutUnreadableFilesAndSaysSo) {
  put(dir_ / "one.log", "1");
  put(dir_ / "two.log", "2");
  EXPECT_FALSE(SSZipArchive::createZipFileAtPath(
      zipPath().string(), {(dir_ / "one.log").string(), (dir_ / "missing.log").string(), (dir_ / "two.log").string()}));
  ASSERT_TRUE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string()));
  EXPECT_EQ(tree(dest()), (std::vector<std::string>{"one.log", "two.log"}));

  EXPECT_FALSE(
      SSZipArchive::createZipFileAtPath((dir_ / "no/such/folder.zip").string(), {(dir_ / "one.log").string()}));

  // A file that disappears before the archive is written fails the whole write.
  SSZipArchive writer(zipPath().string());
  ASSERT_TRUE(writer.open());
  put(dir_ / "gone.log", "x");
  ASSERT_TRUE(writer.writeFile((dir_ / "gone.log").string(), std::nullopt));
  fs::remove(dir_ / "gone.log");
  EXPECT_FALSE(writer.close());
}

TEST_F(SSZipArchiveTest, PasswordsTraditionalAndAES) {
  makeTree();
  for (bool aes : {true, false}) {
    SCOPED_TRACE(aes ? "AES" : "traditional");
    fs::remove_all(dest());
    ASSERT_TRUE(SSZipArchive::createZipFileAtPathWithContentsOfDirectory(zipPath().string(), src().string(), false, -1,
                                                                         "s3cret", aes, nullptr));
    for (const auto& e : entriesOf(zipPath())) {
      EXPECT_EQ(e.encryption, aes && !e.name.ends_with("/") ? ZIP_EM_AES_256 : ZIP_EM_TRAD_PKWARE) << e.name;
    }
    EXPECT_TRUE(SSZipArchive::isFilePasswordProtectedAtPath(zipPath().string()));

    hv::Error error;
    EXPECT_FALSE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string(), true, "wrong", &error));
    EXPECT_EQ(error.domain, SSZipArchiveErrorDomain);
    // Refused when the entry is opened; the traditional scheme's one-byte check lets
    // about one wrong password in 256 through to the data, whose checksum then fails.
    EXPECT_TRUE(error.code == kSSZipErrorOpenEntry || (!aes && error.code == kSSZipErrorEntryInfo)) << error.code;
    EXPECT_FALSE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string(), true, std::nullopt, &error));
    EXPECT_FALSE(SSZipArchive::isPasswordValidForArchiveAtPath(zipPath().string(), "wrong", nullptr));
    EXPECT_TRUE(SSZipArchive::isPasswordValidForArchiveAtPath(zipPath().string(), "s3cret", nullptr));

    ASSERT_TRUE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string(), true, "s3cret", &error));
    EXPECT_EQ(get(dest() / "sub/b.bin"), get(src() / "sub/b.bin"));
  }
  // The file-list form encrypts with AES.
  ASSERT_TRUE(SSZipArchive::createZipFileAtPath(zipPath().string(), {(src() / "a.txt").string()}, "pw"));
  EXPECT_EQ(entriesOf(zipPath()).at(0).encryption, ZIP_EM_AES_256);
  // An empty password means none.
  ASSERT_TRUE(SSZipArchive::createZipFileAtPath(zipPath().string(), {(src() / "a.txt").string()}, ""));
  EXPECT_FALSE(SSZipArchive::isFilePasswordProtectedAtPath(zipPath().string()));
}

TEST_F(SSZipArchiveTest, WriterEntriesAndEmptyArchives) {
  SSZipArchive writer(zipPath().string());
  ASSERT_TRUE(writer.open());
  EXPECT_TRUE(writer.writeData(hv::Data{'h', 'i'}, "data.txt", std::nullopt));
  EXPECT_FALSE(writer.writeData(hv::Data{'x'}, "data.txt", std::nullopt));  // a name once only
  fs::create_directories(dir_ / "folder");
  EXPECT_TRUE(writer.writeFolderAtPath((dir_ / "folder").string(), "folder", std::nullopt));
  EXPECT_TRUE(writer.close());
  ASSERT_TRUE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string()));
  EXPECT_EQ(get(dest() / "data.txt"), "hi");
  EXPECT_TRUE(fs::is_directory(dest() / "folder"));

  // An empty folder still gives an archive, which unpacks to nothing.
  fs::create_directories(dir_ / "nothing");
  ASSERT_TRUE(
      SSZipArchive::createZipFileAtPathWithContentsOfDirectory(zipPath().string(), (dir_ / "nothing").string()));
  ASSERT_TRUE(fs::exists(zipPath()));
  fs::remove_all(dest());
  EXPECT_TRUE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string()));
  EXPECT_TRUE(tree(dest()).empty());
}

// Entries are deflated ahead on worker threads; the archive holds, in order, what one
// compressor run per entry gives (raw deflate, window bits -15, memory level 8), at the
// default level 6 or the one asked for, and unpacks to the same files.
TEST_F(SSZipArchiveTest, EntriesHoldOneDeflateRunEachInOrder) {
  std::mt19937 random(7);
  std::map<std::string, std::string> files;
  for (int i = 0; i < 60; ++i) {
    // Mostly small texts; one large enough to be read in several pieces, and one more than
    // the workers may run ahead of the archive, in bytes.
    const size_t size = i == 17 ? 700000 : i == 40 ? 17u << 20 : 10 + random() % 5000;
    const std::string text = sampleText(random, size, i + 3);
    const std::string name = "f" + std::to_string(i) + ".txt";
    files[name] = text;
    put(src() / name, text);
  }
  put(src() / "empty.txt", "");
  files["empty.txt"] = "";
  const auto rawDeflate = [](const std::string& in, int level) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, in.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  };
  for (const int level : {-1, 9}) {
    fs::remove(zipPath());
    if (level == 9) {  // the large one once is enough (level 9 takes long over repeated text)
      fs::remove(src() / "f40.txt");
      files.erase("f40.txt");
    }
    ASSERT_TRUE(SSZipArchive::createZipFileAtPathWithContentsOfDirectory(zipPath().string(), src().string(), false,
                                                                         level, std::nullopt, true, nullptr));
    int err = 0;
    zip_t* za = zip_open(zipPath().c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    ASSERT_EQ(zip_get_num_entries(za, 0), static_cast<zip_int64_t>(files.size()));
    std::vector<std::string> names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
      zip_stat_t st;
      ASSERT_EQ(zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st), 0);
      names.push_back(st.name);
      const std::string& content = files[st.name];
      EXPECT_EQ(st.size, content.size()) << st.name;
      if (content.empty()) continue;
      EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
      zip_file_t* raw = zip_fopen_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED);
      ASSERT_NE(raw, nullptr);
      std::string stored(st.comp_size, '\0');
      EXPECT_EQ(zip_fread(raw, stored.data(), stored.size()), static_cast<zip_int64_t>(stored.size()));
      zip_fclose(raw);
      EXPECT_TRUE(stored == rawDeflate(content, level < 0 ? 6 : level)) << st.name << " at level " << level;
    }
    zip_discard(za);
    // In the folder's order, whichever worker finished first.
    std::vector<std::string> listed;
    for (const auto& [name, _] : files) listed.push_back(name);
    EXPECT_EQ(names, listed);
    fs::remove_all(dest());
    ASSERT_TRUE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string()));
    for (const auto& [name, content] : files) EXPECT_TRUE(get(dest() / name) == content) << name;
  }
}

// Data that deflating does not shrink is stored as it is, whole (a small file, one that is
// read in several pieces, bytes given by the caller, an encrypted entry), while a large file
// that starts compressible stays deflated; every entry unpacks to what went in.
TEST_F(SSZipArchiveTest, IncompressibleDataIsStored) {
  std::mt19937 random(5);
  const auto noise = [&](size_t size) {
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
  };
  const std::string text = sampleText(random, 300000, 3);
  const std::map<std::string, std::string> files = {
      {"small.bin", noise(3000)},
      {"large.bin", noise(900000)},
      {"text-then-noise.bin", text + noise(600000)},
  };
  for (const auto& [name, content] : files) put(src() / name, content);
  const std::string data = noise(400000);
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const std::optional<std::string> password = encrypted ? std::optional<std::string>("pw") : std::nullopt;
    fs::remove(zipPath());
    SSZipArchive writer(zipPath().string());
    ASSERT_TRUE(writer.open());
    for (const auto& [name, _] : files) ASSERT_TRUE(writer.writeFileAtPath((src() / name).string(), name, password));
    ASSERT_TRUE(writer.writeData(hv::Data(data.begin(), data.end()), "data.bin", password));
    ASSERT_TRUE(writer.close());

    int err = 0;
    zip_t* za = zip_open(zipPath().c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    std::map<std::string, uint16_t> methods;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
      zip_stat_t st;
      ASSERT_EQ(zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st), 0);
      methods[st.name] = st.comp_method;
    }
    zip_discard(za);
    EXPECT_EQ(methods, (std::map<std::string, uint16_t>{{"data.bin", ZIP_CM_STORE},
                                                        {"large.bin", ZIP_CM_STORE},
                                                        {"small.bin", ZIP_CM_STORE},
                                                        {"text-then-noise.bin", ZIP_CM_DEFLATE}}));
    fs::remove_all(dest());
    ASSERT_TRUE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string(), true, password, nullptr));
    for (const auto& [name, content] : files) EXPECT_TRUE(get(dest() / name) == content) << name;
    EXPECT_TRUE(get(dest() / "data.bin") == data);
  }
}

// A file that cannot be read by the time the workers get to it fails the whole archive,
// wherever it is among the entries, and no archive is left that looks complete.
TEST_F(SSZipArchiveTest, AFileUnreadableAtCloseFailsTheZip) {
  for (int i = 0; i < 40; ++i)
    put(src() / ("f" + std::to_string(100 + i) + ".txt"), std::string(3000 + i * 97, 'a' + i % 26));
  const fs::path victim = src() / "f110.txt";
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"removed", [&] { fs::remove(victim); }},
      {"replaced by a folder", [&] { fs::remove(victim), fs::create_directories(victim); }},
  };
  for (const auto& [label, spoil] : cases) {
    SCOPED_TRACE(label);
    fs::remove(zipPath());
    // Called as each entry is added; the data is read when the archive is written.
    const bool made = SSZipArchive::createZipFileAtPathWithContentsOfDirectory(
        zipPath().string(), src().string(), false, std::nullopt, [&](unsigned long done, unsigned long) {
          if (done == 30) spoil();
        });
    EXPECT_FALSE(made);
    EXPECT_FALSE(fs::exists(zipPath()));
    fs::remove_all(victim);
    put(victim, "back");
  }
}

// A file is read when the archive is written: one that grew since it was added (a log, a
// recording written on) gives what it held then, deflated or stored, and an empty one stays
// empty, so the archive never grows without bound.
TEST_F(SSZipArchiveTest, AFileThatGrowsAfterItWasAddedGivesWhatItHeldThen) {
  const struct {
    const char* label;
    int level;
    std::string before;
  } cases[] = {
      {"deflated", -1, std::string(300000, 'd') + "end"},
      {"deflated, a whole number of reads", 6, std::string(256 * 1024, 'w')},
      {"stored", 0, "stored bytes"},
      {"empty", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    put(src() / "grows.log", c.before);
    fs::remove(zipPath());
    SSZipArchive archive(zipPath().string());
    ASSERT_TRUE(archive.open());
    ASSERT_TRUE(archive.writeFileAtPath((src() / "grows.log").string(), "grows.log", c.level, std::nullopt, false));
    std::ofstream(src() / "grows.log", std::ios::binary | std::ios::app) << std::string(1u << 20, 'g');
    ASSERT_TRUE(archive.close());
    fs::remove_all(dest());
    ASSERT_TRUE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string()));
    EXPECT_EQ(get(dest() / "grows.log"), c.before);
  }
}

// Plain entries are inflated ahead on worker threads: a run with many of them (more than are
// read ahead at once), stored ones, an empty one and one too large to be inflated in memory
// writes every file as it was, in order; a checksum that does not match fails the run at
// that entry, with nothing written for the entries after it.
TEST_F(SSZipArchiveTest, EntriesInflatedAheadAreCheckedAndWrittenInOrder) {
  std::mt19937 random(11);
  std::vector<std::pair<std::string, std::string>> files;
  SSZipArchive writer(zipPath().string());
  ASSERT_TRUE(writer.open());
  for (int i = 0; i < 300; ++i) {
    const size_t size = i == 5 ? 0 : i == 12 ? 9u << 20 : 10 + random() % 40000;
    std::string text = sampleText(random, size, i + 5);
    const std::string name = (i % 3 ? "a/" : "b/c/") + std::to_string(i) + ".txt";
    ASSERT_TRUE(writer.writeData(hv::Data(text.begin(), text.end()), name, i % 7 == 0 ? 0 : -1, std::nullopt, true));
    files.emplace_back(name, std::move(text));
  }
  ASSERT_TRUE(writer.close());

  std::vector<long> numbers;
  ASSERT_TRUE(SSZipArchive::unzipFileAtPath(
      zipPath().string(), dest().string(), true, true, std::nullopt, nullptr, nullptr,
      [&](const std::string&, const SSZipFileInfo&, long number, long) { numbers.push_back(number); }, nullptr));
  ASSERT_EQ(numbers.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(numbers[i], static_cast<long>(i));
    EXPECT_TRUE(get(dest() / files[i].first) == files[i].second) << files[i].first;
  }

  // Entry 200 claims a checksum its data does not have (in both of its headers).
  std::string bytes = get(zipPath());
  const auto& [badName, badText] = files[200];
  const auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(badText.data()), badText.size()));
  const std::string stated{static_cast<char>(crc), static_cast<char>(crc >> 8), static_cast<char>(crc >> 16),
                           static_cast<char>(crc >> 24)};
  std::string wrong = stated;
  wrong[0] = static_cast<char>(wrong[0] ^ 1);
  int replaced = 0;
  for (size_t at = bytes.find(stated); at != std::string::npos; at = bytes.find(stated, at + 4), ++replaced)
    bytes.replace(at, 4, wrong);
  ASSERT_EQ(replaced, 2);
  put(dir_ / "bad.zip", bytes);
  fs::remove_all(dest());
  hv::Error error;
  EXPECT_FALSE(SSZipArchive::unzipFileAtPath((dir_ / "bad.zip").string(), dest().string(), true, std::nullopt, &error));
  EXPECT_EQ(error.code, kSSZipErrorEntryInfo);
  EXPECT_EQ(error.description, "crc check failed for file");
  for (size_t i = 0; i < files.size(); ++i) {
    if (i < 200) {
      EXPECT_TRUE(get(dest() / files[i].first) == files[i].second) << files[i].first;
    } else if (i > 200) {
      EXPECT_FALSE(fs::exists(dest() / files[i].first)) << files[i].first;
    }
  }
}

TEST_F(SSZipArchiveTest, OverwriteOffKeepsExistingFiles) {
  build(zipPath(), {{"keep.txt", "new"}, {"fresh.txt", "fresh"}});
  put(dest() / "keep.txt", "old");
  hv::Error error;
  EXPECT_TRUE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string(), false, std::nullopt, &error));
  EXPECT_EQ(get(dest() / "keep.txt"), "old");
  EXPECT_EQ(get(dest() / "fresh.txt"), "fresh");
  EXPECT_TRUE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string(), true, std::nullopt, &error));
  EXPECT_EQ(get(dest() / "keep.txt"), "new");
}

TEST_F(SSZipArchiveTest, NamesModesAndDatesFromForeignArchives) {
  build(zipPath(), {
                       {"win\\sub\\f.txt", "backslashes", ZIP_OPSYS_DOS, 0},
                       {"__MACOSX/._f.txt", "resource fork"},
                       {"caf\x82.txt", "cp437", ZIP_OPSYS_DOS, 0},
                       {"\xff\xfe.txt", "not utf-8", ZIP_OPSYS_UNIX},
                       {"setuid", "x", ZIP_OPSYS_UNIX, 0104755},
                       {"undated", "x", ZIP_OPSYS_UNIX, 0100400, false, true},
                       {"./dot/", "", ZIP_OPSYS_UNIX, 040755, true},
                   });
  const time_t before = time(nullptr);
  ASSERT_TRUE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string()));
  EXPECT_EQ(tree(dest()), (std::vector<std::string>{"FFFE2E747874", "caf\xC3\xA9.txt", "dot/", "setuid", "undated",
                                                    "win/", "win/sub/", "win/sub/f.txt"}));
  EXPECT_EQ(get(dest() / "win/sub/f.txt"), "backslashes");
  EXPECT_EQ(modeOf(dest() / "win/sub/f.txt"), 0600u);  // no Unix mode stored: owner read and write
  EXPECT_EQ(modeOf(dest() / "setuid"), 0755u);         // no set-id bits
  EXPECT_EQ(modeOf(dest() / "undated"), 0600u);
  EXPECT_GE(mtimeOf(dest() / "undated"), before);  // no date stored: the time it was written

  // The program's own backups keep a name's bytes: the file comes back under its own name.
  fs::remove_all(dest());
  hv::Result<hv::DirectoryBeneath> folder = hv::DirectoryBeneath::open(dest().string(), true);
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(SSZipArchive::unzipFileAtPath(zipPath().string(), *folder, true, std::nullopt, nullptr,
                                            kSSZipDefaultMaxUnzippedBytes, nullptr, SSZipEntryNames::AsStored));
  EXPECT_EQ(get(dest() / "\xff\xfe.txt"), "not utf-8");
  EXPECT_FALSE(fs::exists(dest() / "FFFE2E747874"));
}

struct HostileCase {
  const char* label;
  std::vector<RawEntry> entries;
};

TEST_F(SSZipArchiveTest, HostileEntriesNeverLeaveTheDestination) {
  const std::string absolute = (outside() / "abs.txt").string();
  const HostileCase cases[] = {
      {"dot-dot", {{"../x.txt", "evil"}}},
      {"dot-dot inside", {{"a/../../x.txt", "evil"}}},
      {"backslash dot-dot", {{"a\\..\\..\\x.txt", "evil", ZIP_OPSYS_DOS, 0}}},
      {"absolute", {{absolute, "evil"}}},
      {"link up", {link("up", "../x.txt")}},
      {"link absolute", {link("etc", "/etc")}},
      {"link climbs through a link", {link("self", "."), link("out", "self/../x.txt")}},
      {"file through own link", {link("d", "sub"), {"sub/", "", ZIP_OPSYS_UNIX, 040755, true}, {"d/x.txt", "evil"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(outside());
    fs::create_directories(dest());
    build(zipPath(), c.entries);
    hv::Error error;
    EXPECT_FALSE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string(), true, std::nullopt, &error));
    EXPECT_EQ(error.code, kSSZipErrorUnsafeEntry);
    EXPECT_EQ(tree(outside()).size(), tree(dest()).size() + 1) << "only the destination is in its parent";
    EXPECT_FALSE(fs::exists(outside() / "x.txt"));
    EXPECT_FALSE(fs::exists(absolute));
    EXPECT_FALSE(fs::exists(dest() / "sub" / "x.txt"));
  }
}

TEST_F(SSZipArchiveTest, ExistingLinksAreNeverWrittenThrough) {
  put(dir_ / "victim.txt", "precious");
  fs::create_directories(dir_ / "victimdir");
  fs::create_directories(dest());
  fs::create_symlink(dir_ / "victim.txt", dest() / "leaf");
  fs::create_symlink(dir_ / "victimdir", dest() / "pre");

  // A file over a link: the link is replaced, its target untouched.
  build(zipPath(), {{"leaf", "replacement"}});
  ASSERT_TRUE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string()));
  EXPECT_FALSE(fs::is_symlink(dest() / "leaf"));
  EXPECT_EQ(get(dest() / "leaf"), "replacement");
  EXPECT_EQ(get(dir_ / "victim.txt"), "precious");

  // A path through a link is refused.
  build(zipPath(), {{"pre/x.txt", "evil"}});
  hv::Error error;
  EXPECT_FALSE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string(), true, std::nullopt, &error));
  EXPECT_EQ(error.code, kSSZipErrorUnsafeEntry);
  EXPECT_TRUE(fs::is_empty(dir_ / "victimdir"));
}

TEST_F(SSZipArchiveTest, LinksInsideTheDestinationAreMade) {
  build(zipPath(), {
                       {"Versions/A/lib.so", "code"},
                       link("Versions/Current", "A"),
                       link("lib.so", "Versions/Current/lib.so"),
                       link("x/y/top", "../../lib.so"),
                   });
  ASSERT_TRUE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string()));
  EXPECT_EQ(fs::read_symlink(dest() / "Versions/Current"), "A");
  EXPECT_EQ(fs::read_symlink(dest() / "x/y/top"), "../../lib.so");
  EXPECT_EQ(get(dest() / "x/y/top"), "code");
  // Unpacking again over the same links replaces them.
  EXPECT_TRUE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string()));
}

TEST_F(SSZipArchiveTest, CorruptArchivesFailCleanly) {
  makeTree();
  ASSERT_TRUE(SSZipArchive::createZipFileAtPathWithContentsOfDirectory(zipPath().string(), src().string()));
  const std::string good = get(zipPath());
  ASSERT_GT(good.size(), 1000u);

  // Damage inside the big entry's compressed data: the directory still reads.
  std::string flipped = good;
  const size_t at = good.find("b.bin") + 2000;
  for (size_t i = at; i < at + 64; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);

  const std::pair<const char*, std::string> cases[] = {
      {"empty file", ""},
      {"not a zip", std::string(5000, 'z')},
      {"truncated", good.substr(0, good.size() / 2)},
      {"damaged data", flipped},
  };
  for (const auto& [label, bytes] : cases) {
    SCOPED_TRACE(label);
    fs::remove_all(dest());
    put(dir_ / "bad.zip", bytes);
    hv::Error error;
    int completions = 0;
    EXPECT_FALSE(SSZipArchive::unzipFileAtPath((dir_ / "bad.zip").string(), dest().string(), true, true, std::nullopt,
                                               &error, nullptr, nullptr,
                                               [&](const std::string&, bool ok, const std::optional<hv::Error>& e) {
                                                 ++completions;
                                                 EXPECT_FALSE(ok);
                                                 EXPECT_TRUE(e.has_value());
                                               }));
    EXPECT_EQ(error.domain, SSZipArchiveErrorDomain);
    EXPECT_LT(error.code, 0);
    EXPECT_EQ(completions, 1);
  }

  hv::Error error;
  EXPECT_FALSE(
      SSZipArchive::unzipFileAtPath((dir_ / "missing.zip").string(), dest().string(), true, std::nullopt, &error));
  EXPECT_EQ(error.code, kSSZipErrorOpenArchive);
  EXPECT_EQ(error.description, "failed to open zip file");
  std::string completedPath = "unset";
  EXPECT_FALSE(SSZipArchive::unzipFileAtPath("", dest().string(), nullptr,
                                             [&](const std::string& p, bool, const std::optional<hv::Error>& e) {
                                               completedPath = p;
                                               EXPECT_EQ(e->code, kSSZipErrorInvalidArgument);
                                             }));
  EXPECT_EQ(completedPath, "");
}

TEST_F(SSZipArchiveTest, NestedArchivesUnpackInPlace) {
  build(dir_ / "inner.zip", {{"inner.txt", "inside"}});
  build(zipPath(), {{"pack/inner.zip", get(dir_ / "inner.zip")}, {"top.txt", "top"}});
  ASSERT_TRUE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string(), true, true, 1, std::nullopt, nullptr,
                                            nullptr, nullptr, nullptr));
  EXPECT_EQ(tree(dest()), (std::vector<std::string>{"pack/", "pack/inner.txt", "top.txt"}));
}

TEST_F(SSZipArchiveTest, ARefusedNestedArchiveFailsTheRun) {
  build(dir_ / "inner.zip", {{"../escaped.txt", "out"}});
  build(zipPath(), {{"pack/inner.zip", get(dir_ / "inner.zip")}});
  hv::Error error;
  EXPECT_FALSE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string(), true, true, 1, std::nullopt, &error,
                                             nullptr, nullptr, nullptr));
  EXPECT_EQ(error.code, kSSZipErrorUnsafeEntry);
  EXPECT_FALSE(fs::exists(dest() / "pack/escaped.txt"));
  EXPECT_FALSE(fs::exists(dest() / "escaped.txt"));
}

TEST_F(SSZipArchiveTest, ModesFromTheArchiveAreNeverLooserThanOwnerWrite) {
  build(zipPath(), {{"shared", "x", ZIP_OPSYS_UNIX, 0100666},
                    {"tool", "x", ZIP_OPSYS_UNIX, 0100777},
                    {"group", "x", ZIP_OPSYS_UNIX, 0100640},
                    {"private", "x", ZIP_OPSYS_UNIX, 0100600}});
  const mode_t old = ::umask(0);  // an open umask must not loosen them either
  const bool preserved = SSZipArchive::unzipFileAtPath(zipPath().string(), (dest() / "kept").string());
  const bool plain = SSZipArchive::unzipFileAtPath(zipPath().string(), (dest() / "plain").string(), false, true,
                                                   std::nullopt, nullptr, nullptr, nullptr, nullptr);
  ::umask(old);
  ASSERT_TRUE(preserved);
  ASSERT_TRUE(plain);
  EXPECT_EQ(modeOf(dest() / "kept/shared"), 0644u);
  EXPECT_EQ(modeOf(dest() / "kept/tool"), 0755u);
  EXPECT_EQ(modeOf(dest() / "kept/group"), 0640u);
  EXPECT_EQ(modeOf(dest() / "kept/private"), 0600u);
  EXPECT_EQ(modeOf(dest() / "plain/shared"), 0644u);
}

TEST_F(SSZipArchiveTest, TheUnpackedTotalIsBounded) {
  const std::string zeros(3u << 20, '\0');  // compresses to a few kilobytes
  build(dir_ / "inner.zip", {{"inner.bin", zeros}});
  const struct {
    const char* name;
    std::vector<RawEntry> entries;
  } cases[] = {
      {"entries of one archive", {{"a.bin", zeros}, {"b.bin", zeros}}},
      {"a nested archive counts too", {{"a.bin", zeros}, {"inner.zip", get(dir_ / "inner.zip")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest());
    build(zipPath(), c.entries);
    hv::Error error;
    EXPECT_FALSE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string(), true, true, 1, std::nullopt, &error,
                                               nullptr, nullptr, nullptr, 4u << 20));
    EXPECT_EQ(error.domain, SSZipArchiveErrorDomain);
    // The refused run took back all it wrote, the destination it made too.
    EXPECT_FALSE(fs::exists(dest()));
  }
  // Within the bound the same archive unpacks.
  fs::remove_all(dest());
  EXPECT_TRUE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string(), true, true, 1, std::nullopt, nullptr,
                                            nullptr, nullptr, nullptr, 8u << 20));
}

// A refused run (over the bound, an unsafe entry, in a nested archive too) takes back all it
// wrote, and only that: what was in the destination before stays as it was.
TEST_F(SSZipArchiveTest, ARefusedArchiveTakesBackWhatItWrote) {
  const std::string zeros(3u << 20, '\0');
  build(dir_ / "inner.zip", {{"inner/deep.txt", "deep"}, {"../escaped.txt", "out"}});
  const struct {
    const char* name;
    std::vector<RawEntry> entries;
  } cases[] = {
      {"over the bound", {{"old/new.txt", "n"}, {"fresh/a/a.bin", zeros}, {"b.bin", zeros}}},
      {"unsafe entry", {{"old/new.txt", "n"}, {"fresh/x.txt", "x"}, link("old/l", "x"), {"../x.txt", "evil"}}},
      {"unsafe nested entry", {{"old/new.txt", "n"}, {"fresh/inner.zip", get(dir_ / "inner.zip")}}},
      // Stopped half way through the file it would replace.
      {"an existing file over the bound", {{"old/new.txt", "n"}, {"keep.txt", zeros + zeros}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest());
    fs::create_directories(dest() / "old/kept");
    put(dest() / "old/mine.txt", "mine");
    put(dest() / "keep.txt", "keep");
    const std::vector<std::string> before = tree(dest());
    build(zipPath(), c.entries);
    hv::Error error;
    EXPECT_FALSE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string(), true, true, 1, std::nullopt, &error,
                                               nullptr, nullptr, nullptr, 4u << 20));
    EXPECT_TRUE(error.code == kSSZipErrorTooLarge || error.code == kSSZipErrorUnsafeEntry) << error.description;
    EXPECT_EQ(tree(dest()), before);
    EXPECT_EQ(get(dest() / "old/mine.txt"), "mine");
    EXPECT_EQ(get(dest() / "keep.txt"), "keep");
  }
  // A destination the refused run made itself goes too.
  fs::remove_all(dest());
  EXPECT_FALSE(SSZipArchive::unzipFileAtPath(zipPath().string(), (dest() / "new/folder").string(), true, true, 1,
                                             std::nullopt, nullptr, nullptr, nullptr, nullptr, 4u << 20));
  EXPECT_FALSE(fs::exists(dest()));
}

// Records the notices of a run.
class Recorder : public SSZipArchiveDelegate {
 public:
  std::vector<std::string> calls;
  long stopAt = -1;
  void zipArchiveWillUnzipArchiveAtPath(const std::string&, const SSZipGlobalInfo& info) override {
    calls.push_back("willArchive " + std::to_string(info.numberEntry));
  }
  void zipArchiveDidUnzipArchiveAtPath(const std::string&, const SSZipGlobalInfo&, const std::string&) override {
    calls.push_back("didArchive");
  }
  bool zipArchiveShouldUnzipFileAtIndex(long index, long total, const std::string&, const SSZipFileInfo&) override {
    calls.push_back("should " + std::to_string(index) + "/" + std::to_string(total));
    return index != stopAt;
  }
  void zipArchiveWillUnzipFileAtIndex(long index, long, const std::string&, const SSZipFileInfo&) override {
    calls.push_back("will " + std::to_string(index));
  }
  void zipArchiveDidUnzipFileAtIndex(long index, long, const std::string&, const std::string& path) override {
    calls.push_back("did " + std::to_string(index) + " " + fs::path(path).filename().string());
  }
  void zipArchiveProgressEvent(unsigned long long loaded, unsigned long long total) override {
    calls.push_back(loaded == 0 ? "progress start" : loaded == total ? "progress end" : "progress");
  }
};

TEST_F(SSZipArchiveTest, DelegateAndProgressNotices) {
  build(zipPath(), {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  Recorder recorder;
  std::vector<std::string> handled;
  ASSERT_TRUE(SSZipArchive::unzipFileAtPath(
      zipPath().string(), dest().string(), true, true, std::nullopt, nullptr, &recorder,
      [&](const std::string& entry, const SSZipFileInfo&, long number, long total) {
        handled.push_back(entry + std::to_string(number) + "/" + std::to_string(total));
      },
      nullptr));
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"willArchive 3", "progress start",              //
                                                      "should 0/3", "will 0", "progress", "did 0 a",  //
                                                      "should 1/3", "will 1", "progress", "did 1 b",  //
                                                      "should 2/3", "will 2", "progress", "did 2 c",  //
                                                      "didArchive", "progress end"}));
  EXPECT_EQ(handled, (std::vector<std::string>{"a0/3", "b1/3", "c2/3"}));

  // A delegate that says no ends the run, which still succeeds.
  fs::remove_all(dest());
  Recorder stopper;
  stopper.stopAt = 1;
  EXPECT_TRUE(SSZipArchive::unzipFileAtPath(zipPath().string(), dest().string(), &stopper));
  EXPECT_EQ(tree(dest()), std::vector<std::string>{"a"});
  EXPECT_EQ(stopper.calls.back(), "didArchive");
}

}  // namespace
