// The page's enciphered storage: files read back with the openssl tool, the index across
// object lifetimes, bad values and files that do not decipher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "hv/crypto.h"
#include "services/HVPageStorage.h"
#include "services_fixture.h"

namespace servicestest {
namespace {

class PageStorage : public ServicesFixture {
 protected:
  // The fixture's settings use environment QAT, and an empty error URL gives tier QA, so records
  // land in store/QA/QAT below the temporary home.
  std::string folder() const { return (home / "Library/Application Support/ORN/Halvane/store/QA/QAT").string(); }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    // Bare file names are sorted, since directory_iterator gives no order, so two listings of the
    // same contents compare equal.
    for (const auto& entry : std::filesystem::directory_iterator(folder())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The file deciphered by the openssl tool: AES-256-CBC, zero IV, the first 32 bytes of
  // the shared secret as key.
  static std::string opensslDecipher(const std::string& path) {
    // The key is built from the secret's first 32 characters and given as hex, which is 64 hex
    // digits for AES-256.
    std::string key = hv::crypto::toHex(hv::crypto::bytesOf(std::string(kSharedSecret).substr(0, 32)));
    // The IV is 32 hex zeros, which is 16 zero bytes. Errors go to /dev/null, so only deciphered
    // bytes come through the pipe.
    std::string command =
        "openssl enc -d -aes-256-cbc -K " + key + " -iv " + std::string(32, '0') + " -in '" + path + "' 2>/dev/null";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "<no openssl>";
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    // A non-zero exit yields a marker text that fails to parse as JSON, and the assertion below
    // prints that marker.
    return ::pclose(pipe) == 0 ? out : "<openssl failed>";
  }
};

TEST_F(PageStorage, RecordsAreEncipheredJsonThatOpensslReads) {
  HVPageStorage storage;
  storage.storageSet("answer", hv::Value("forty \"two\" \xC3\xA9"));
  std::vector<std::string> names = files();
  ASSERT_EQ(names.size(), 1u);
  // The name is 36 characters, the width of the copy's name in a later test, followed by .txt.
  EXPECT_EQ(names[0].size(), 36u + 4u);
  EXPECT_EQ(names[0].substr(36), ".txt");
  std::string path = folder() + "/" + names[0];

  std::string raw = readText(path);
  // The file holds only the ciphered form, never the plain text.
  EXPECT_EQ(raw.find("forty"), std::string::npos) << "never in the clear";
  // The quotes and the two-byte é check that the JSON escaping survives the cipher both ways.
  hv::Result<hv::Value> record = hv::Value::fromJSON(opensslDecipher(path));
  ASSERT_TRUE(record.ok()) << opensslDecipher(path);
  EXPECT_EQ(record->asDictionary()->get("key"), hv::Value("answer"));
  EXPECT_EQ(record->asDictionary()->get("value"), hv::Value("forty \"two\" \xC3\xA9"));

  // Each record is owner-only (0600), and so is its folder (0700).
  EXPECT_EQ(hv::files::attributes(path)->mode, 0600u);
  EXPECT_EQ(hv::files::attributes(folder())->mode, 0700u);
}

TEST_F(PageStorage, IndexOrderAndValuesSurviveTheObject) {
  {
    HVPageStorage storage;
    EXPECT_EQ(storage.storageGetLength(), 0u);
    for (const char* key : {"a", "b", "c"}) storage.storageSet(key, hv::Value(std::string("value of ") + key));
    // The index runs newest first: c was set last, so it is at 0 and a is at 2. An index may be an
    // integer, a numeric string or a whole double.
    EXPECT_EQ(storage.storageGetKey(hv::Value(int64_t{0})), "c");
    EXPECT_EQ(storage.storageGetKey(hv::Value("1")), "b");
    EXPECT_EQ(storage.storageGetKey(hv::Value(2.0)), "a");
    // Indices outside 0..2 give an empty key rather than failing.
    EXPECT_EQ(storage.storageGetKey(hv::Value(int64_t{-1})), "");
    EXPECT_EQ(storage.storageGetKey(hv::Value(int64_t{3})), "");
    EXPECT_EQ(storage.storageGetKey(hv::Value("x")), "c") << "text without a number reads as 0";
    EXPECT_EQ(storage.storageGetValue("b"), "value of b");
    // An unknown key reads as the empty string.
    EXPECT_EQ(storage.storageGetValue("nope"), "");
  }
  HVPageStorage next;  // a later run: the index comes from the folder
  EXPECT_EQ(next.storageGetLength(), 3u);
  EXPECT_EQ(next.storageGetValue("a"), "value of a");

  // The same value writes nothing; a new one rewrites the same file.
  std::vector<std::string> before = files();
  struct stat first {};
  // The inode is taken before equal values are written again, and an unchanged inode shows the
  // file was not replaced.
  ASSERT_EQ(::stat((folder() + "/" + before[0]).c_str(), &first), 0);
  for (int i = 0; i < 3; ++i) {
    std::string key = next.storageGetKey(hv::Value(int64_t{i}));
    next.storageSet(key, hv::Value("value of " + key));
  }
  struct stat now {};
  ASSERT_EQ(::stat((folder() + "/" + before[0]).c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, first.st_ino) << "not rewritten";
  // A changed value keeps the same file name, so the listing matches, and a fresh object reads the
  // new value.
  next.storageSet("b", hv::Value("changed"));
  EXPECT_EQ(files(), before);
  EXPECT_EQ(HVPageStorage().storageGetValue("b"), "changed");
}

TEST_F(PageStorage, ValuesThatAreNoStringsAreIgnored) {
  HVPageStorage storage;
  // Each of these is rejected: the string undefined, a number, an empty value, a dictionary, and a
  // string one byte over the value limit.
  for (hv::Value bad : {hv::Value("undefined"), hv::Value(int64_t{5}), hv::Value(), hv::Value(hv::Dictionary()),
                        hv::Value(std::string(HVPageStorage::kMaxValueBytes + 1, 'v'))})
    storage.storageSet("k", bad);
  // A key one byte over its limit is rejected as well.
  storage.storageSet(std::string(HVPageStorage::kMaxKeyBytes + 1, 'k'), hv::Value("v"));
  EXPECT_EQ(storage.storageGetLength(), 0u);
  // Either the folder was never made or it holds no files.
  EXPECT_FALSE(std::filesystem::exists(folder()) && !files().empty());
}

TEST_F(PageStorage, BadFilesAreSkippedAndTheFirstOfTwoKeysWins) {
  {
    HVPageStorage storage;
    storage.storageSet("dup", hv::Value("first"));
  }
  // The first record's file name is kept, to check below which file wins.
  std::string original = files()[0];
  // A second file with the same key, listed after the first; a file of noise; a file
  // enciphered with another key; a record without a key.
  std::string copy = "ZZZZZZZZ-0000-0000-0000-000000000000.txt";
  ASSERT_TRUE(hv::files::copy(folder() + "/" + original, folder() + "/" + copy).ok());
  writeText(folder() + "/00000000-noise.txt", "not a cipher at all");
  // This is a well-formed record enciphered with a key of 32 'z' bytes, an empty IV and PKCS7
  // padding, so only its key differs from the store's own records.
  std::optional<hv::Data> foreign = hv::crypto::aesEncrypt(hv::crypto::bytesOf("{\"key\":\"x\",\"value\":\"y\"}"),
                                                           hv::Data(32, 'z'), {}, hv::crypto::kCipherPKCS7Padding);
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(hv::files::writeFile(folder() + "/11111111-foreign.txt", *foreign).ok());
  // This is a record in the store's own format whose dictionary has no key field.
  ASSERT_TRUE(
      HVPageStorage::writeStorageDictionary(hv::Dictionary{{"value", "no key"}}, folder() + "/22222222-nokey.txt"));

  HVPageStorage storage;
  // Of the five files only the original is indexed: the copy repeats its key and the other three
  // fail to load.
  EXPECT_EQ(storage.storageGetLength(), 1u);
  EXPECT_EQ(storage.storageGetValue("dup"), "first");
  // The index entry names the original file, not the copy.
  EXPECT_EQ(storage.entries()->front().filename, original);
  EXPECT_TRUE(hv::files::exists(folder() + "/" + copy)) << "the duplicate stays on disk";
  // The foreign record's key is not in the index.
  EXPECT_EQ(storage.storageGetValue("x"), "");
}

TEST_F(PageStorage, RemoveAndClear) {
  HVPageStorage storage;
  storage.storageSet("a", hv::Value("1"));
  storage.storageSet("b", hv::Value("2"));
  // Remove answers with the empty string and deletes the record's file.
  EXPECT_EQ(storage.storageRemove("a"), "");
  // Removing an unknown key changes nothing.
  storage.storageRemove("missing");
  EXPECT_EQ(storage.storageGetLength(), 1u);
  EXPECT_EQ(files().size(), 1u);
  EXPECT_EQ(HVPageStorage().storageGetValue("a"), "");

  // This file lacks the .txt ending and was never in the index.
  writeText(folder() + "/stray.bin", "x");
  storage.storageClear();
  EXPECT_EQ(storage.storageGetLength(), 0u);
  EXPECT_TRUE(files().empty()) << "every item goes, .txt or not";
}

TEST_F(PageStorage, TierAndEnvironmentChooseTheFolder) {
  struct Case {
    std::string errorURL;
    std::string tier;
  };
  // Here only the WWW host gives PRODUCTION. The empty URL, both ornqa hosts in either case and
  // the bare host give QA.
  for (const Case& c : std::vector<Case>{{"", "QA"},
                                         {"https://ornqa.service.test/err", "QA"},
                                         {"https://www.ORNQA.test/err", "QA"},
                                         {"https://WWW.service.test/err", "PRODUCTION"},
                                         {"https://service.test/err", "QA"}}) {
    useSettings({{"RemoteErrorURL", c.errorURL}});
    EXPECT_EQ(HVPageStorage::storageTier(), c.tier) << c.errorURL;
  }
  // An empty environment, or one holding a separator or a parent reference, gives no folder, and
  // storage then stores nothing.
  for (std::string environment : {"", "../x", "a/b", ".."}) {
    useSettings({{"Environment", environment}});
    EXPECT_EQ(HVPageStorage::getStorageDirectoryPath(), std::nullopt) << environment;
    HVPageStorage storage;
    storage.storageSet("k", hv::Value("v"));
    EXPECT_EQ(storage.storageGetValue("k"), "");
  }
  // No folder was made from the rejected environments.
  EXPECT_FALSE(std::filesystem::exists(home / "Library/Application Support/ORN/Halvane/store/QA/x"));
  EXPECT_FALSE(std::filesystem::exists(home / "Library/Application Support/ORN/Halvane/store/x"));
}

}  // namespace
}  // namespace servicestest
