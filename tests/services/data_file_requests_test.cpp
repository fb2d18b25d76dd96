// The wire side of the data-file sync: ticks, the manifest, the destination folder, the
// signed request URL and the partial manifest.
#include <gtest/gtest.h>

#include "data_file_doubles.h"
#include "services/HVDataFileService.h"
#include "services/HVPageSession.h"
#include "services_fixture.h"

namespace servicestest {
namespace {

using DataFileRequests = ServicesFixture;

// The decoded query of a URL, pairs in order.
std::vector<std::pair<std::string, std::string>> queryOf(const std::string& url) {
  // Splits the query on '&' and '=' and turns each %XX into its byte; '+' is left as it is.
  // Without a '?', find gives npos, and npos + 1 wraps to 0, so the whole string is read as the
  // query.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string query = url.substr(url.find('?') + 1);
  // The loop runs while start <= size, so a trailing '&' still yields a last, empty pair.
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find('&', start);
    std::string pair = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A pair with no '=' gets eq == npos; eq + 1 wraps to 0, so both the name and the value are
    // the whole pair.
    size_t eq = pair.find('=');
    std::string value = pair.substr(eq + 1), decoded;
    for (size_t i = 0; i < value.size(); ++i) {
      // Only a '%' with two characters after it is decoded; a '%' closer to the end is copied as
      // it is.
      if (value[i] == '%' && i + 2 < value.size()) {
        decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += value[i];
      }
    }
    pairs.emplace_back(pair.substr(0, eq), decoded);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return pairs;
}

TEST_F(DataFileRequests, TicksCountFromYearOne) {
  // Time zero in seconds maps to the year-one offset. The next checks show 15,000,000 ticks for
  // 1.5 s, which is ten million ticks a second.
  EXPECT_EQ(HVDataFileService::generateTicks(0), 621355968000000000);
  // The sum is a double: ticks come in steps of 128 this far from year one.
  EXPECT_EQ(HVDataFileService::generateTicks(1.5), 621355968015000064);
  EXPECT_NEAR(HVDataFileService::ticksToDate("621355968015000000"), 1.5, 1e-5);
  // A present-day time goes to ticks and back. A 128-tick step is 12.8 microseconds, well inside
  // the 1e-3 tolerance.
  int64_t ticks = HVDataFileService::generateTicks(1700000000.25);
  EXPECT_NEAR(HVDataFileService::ticksToDate(std::to_string(ticks)), 1700000000.25, 1e-3);
}

TEST_F(DataFileRequests, ManifestListsPlainFilesWithBackslashedNames) {
  std::string folder = (dir / "data").string();
  // A missing folder and an empty one both give the empty list.
  EXPECT_EQ(HVDataFileService::generateManifest(folder), "<files></files>");
  ASSERT_TRUE(hv::files::createDirectory(folder).ok());
  EXPECT_EQ(HVDataFileService::generateManifest(folder), "<files></files>");

  writeText(folder + "/a.txt", "12345");
  writeText(folder + "/sub/b&c.txt", "xy");
  // Names that start with a dot are left out, both at the top and in subfolders.
  writeText(folder + "/.hidden", "secret");
  writeText(folder + "/sub/deeper/.DS_Store", "x");
  // The symbolic link is not listed either.
  ASSERT_TRUE(hv::files::createSymlink("/etc/hostname", folder + "/link").ok());
  ASSERT_TRUE(hv::files::setModificationDate(folder + "/a.txt", 0).ok());
  ASSERT_TRUE(hv::files::setModificationDate(folder + "/sub/b&c.txt", 1.5).ok());

  // Only the two regular files remain. Each shows its size in bytes and ticks from its set date;
  // the subfolder is joined by a backslash, and '&' is written as &amp;.
  EXPECT_EQ(HVDataFileService::generateManifest(folder),
            "<files><file name=\"a.txt\" size=\"5\" ticks=\"621355968000000000\" />"
            "<file name=\"sub\\b&amp;c.txt\" size=\"2\" ticks=\"621355968015000064\" /></files>");
}

TEST_F(DataFileRequests, AServiceWithoutItsWindowsFailsWhenItIsMade) {
  using Host = HVDataFileService::Host;
  // Unary + turns each captureless lambda into a plain function pointer, so the braced list has a
  // single element type and can be looped over.
  for (auto leaveOut : {+[](Host& h) { h.hideBrowserWindow = nullptr; },
                        +[](Host& h) { h.showBrowserWindow = nullptr; }, +[](Host& h) { h.makeProgress = nullptr; }}) {
    Host host = unwatchedDataFileHost();
    leaveOut(host);
    // A host that lacks any one of the three callbacks makes construction throw; the full host
    // afterwards does not.
    EXPECT_THROW((HVDataFileService{host, HVPageSession::current().dataFiles}), std::invalid_argument);
  }
  EXPECT_NO_THROW((HVDataFileService{unwatchedDataFileHost(), HVPageSession::current().dataFiles}));
}

TEST_F(DataFileRequests, DestinationStaysInsideTheExamFilesFolder) {
  HVDataFileService service(unwatchedDataFileHost(), HVPageSession::current().dataFiles);
  DataFileSyncState& state = HVPageSession::current().dataFiles;
  state.folder = "Reading/Unit 1";
  ASSERT_TRUE(service.generatePristinePath("PRG1"));
  // The folder is joined under the exam files folder and the program id, and the path ends with a
  // slash.
  EXPECT_EQ(state.destinationPath, examFiles() + "/PRG1/Reading/Unit 1/");
  // Without the network cache drive, networkCacheRoot stays empty.
  EXPECT_EQ(state.networkCacheRoot, "");

  // These folders are refused: a parent step at the start or after a name, an absolute path, an
  // empty folder, and one holding a NUL byte. The last is built with an explicit length so the NUL
  // survives.
  for (std::string folder : {std::string("../other"), std::string("/etc"), std::string("a/../../b"), std::string(),
                             std::string("a/\0b", 4)}) {
    state.folder = folder;
    EXPECT_FALSE(service.generatePristinePath("PRG1")) << folder;
  }
  state.folder = "ok";
  // The program id is checked as well: parent steps and slashes are refused.
  EXPECT_FALSE(service.generatePristinePath("../PRG1"));
  EXPECT_FALSE(service.generatePristinePath("a/b"));

  // A link inside the exam files folder is not followed out of it.
  ASSERT_TRUE(hv::files::createDirectory(examFiles() + "/PRG1").ok());
  ASSERT_TRUE(hv::files::createSymlink((dir / "outside").string(), examFiles() + "/PRG1/linked").ok());
  state.folder = "linked/x";
  // By its text the joined path stays inside, but it resolves through the link to dir/outside, so
  // it is refused.
  EXPECT_FALSE(service.generatePristinePath("PRG1"));

  // The network cache drive wins when it is there.
  ASSERT_TRUE(hv::files::createDirectory(systemRoot + "/Volumes/PristineDrive").ok());
  state.folder = "ok";
  ASSERT_TRUE(service.generatePristinePath("PRG1"));
  // Under the drive, the path gains ORN/Exam Files before the program id and the folder, again
  // with a closing slash.
  EXPECT_EQ(state.destinationPath, systemRoot + "/Volumes/PristineDrive/ORN/Exam Files/PRG1/ok/");
}

TEST_F(DataFileRequests, SignedUrlNamesThePageAndVerifiesAtTheService) {
  struct Case {
    std::string base;
    std::string page;
    std::string folder;
    std::string expectedPrefix;
    std::string readiness;
  };
  std::string host = fake->baseUrl();
  // A base whose last segment is GetConfiguration.aspx, in any letter case, gets GCO/ and the page
  // in that segment's place. Any other base just swaps its last segment for the page, and an empty
  // base leaves only '?'.
  std::vector<Case> cases = {
      {host + "/Mac/GetConfiguration.aspx", "manifestWS.aspx", "Unit1", host + "/Mac/GCO/manifestWS.aspx?", "true"},
      {host + "/Mac/getconfiguration.ASPX", "ManifestWS.aspx", "a/b", host + "/Mac/GCO/ManifestWS.aspx?", "false"},
      {host + "/Mac/GetConfiguration.aspx", "VerifyDFStatus.aspx", "a b", host + "/Mac/GCO/VerifyDFStatus.aspx?",
       "true"},
      {host + "/svc/other.aspx", "VerifyDFStatus.aspx", "x", host + "/svc/VerifyDFStatus.aspx?", "true"},
      {"", "manifestWS.aspx", "x", "?", "true"},
  };
  for (const Case& c : cases) {
    // A fresh service for each case, so one case's base URL does not carry into the next.
    HVDataFileService service(unwatchedDataFileHost(), HVPageSession::current().dataFiles);
    service.setBaseUrl(c.base);
    HVPageSession::current().dataFiles.folder = c.folder;
    std::optional<std::string> url = service.generatePostURL("PRG1", "QAT", "New", c.page);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->substr(0, c.expectedPrefix.size()), c.expectedPrefix) << *url;
    std::string query = url->substr(url->find('?') + 1);
    // The query must equal its own lower-cased copy, so no upper-case letter is sent; the page
    // name in the path keeps its case.
    EXPECT_EQ(query, [&] {
      std::string lowered = query;
      for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return lowered;
    }()) << "the query is sent in lower case";
    auto params = queryOf(*url);
    // Exactly seven parameters, in this order, with the signature last.
    ASSERT_EQ(params.size(), 7u);
    std::vector<std::string> names;
    for (const auto& p : params) names.push_back(p.first);
    EXPECT_EQ(names, (std::vector<std::string>{"folder", "env", "programid", "refresh", "ts", "readiness", "sc"}));
    std::string folder = c.folder;
    // The expected folder has its slashes turned into backslashes and is lower-cased; for example,
    // a/b becomes a\b.
    std::replace(folder.begin(), folder.end(), '/', '\\');
    for (char& ch : folder) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(params[0].second, folder);
    EXPECT_EQ(params[5].second, c.readiness);
    // ts is the ticks of the request time that the service stored in the shared sync state.
    EXPECT_EQ(params[4].second,
              std::to_string(HVDataFileService::generateTicks(HVPageSession::current().dataFiles.requestTime)));
    // The signature is taken off and recomputed by the test double over the six remaining decoded
    // pairs, using the request salt.
    std::string sc = params.back().second;
    params.pop_back();
    EXPECT_EQ(sc, hvtest::FakeDataFiles::signatureFor(params, kRequestSalt)) << *url;
  }
}

TEST_F(DataFileRequests, SftpPathIsTheBaseUntilThePageSetsOne) {
  // With only the settings property, the base comes from IFS2_SFTPPath.
  useSettings({{"Properties", hv::Dictionary{{"IFS2_SFTPPath", "https://files.test/Mac/GetConfiguration.aspx"}}}});
  HVPageSession::current().dataFiles.folder = "x";
  HVDataFileService service(unwatchedDataFileHost(), HVPageSession::current().dataFiles);
  // rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(service.generatePostURL("P", "E", "New", "manifestWS.aspx")
                ->rfind("https://files.test/Mac/GCO/manifestWS.aspx?", 0),
            0u);
  // A base set by the page then takes over from the settings.
  service.setBaseUrl("https://page.test/GetConfiguration.aspx");
  EXPECT_EQ(
      service.generatePostURL("P", "E", "New", "manifestWS.aspx")->rfind("https://page.test/GCO/manifestWS.aspx?", 0),
      0u);
}

TEST_F(DataFileRequests, PartialManifestIsReadOnceAndMustBeAManifest) {
  HVDataFileService service(unwatchedDataFileHost(), HVPageSession::current().dataFiles);
  DataFileSyncState& state = HVPageSession::current().dataFiles;
  state.partialManifestPath = (dir / "partial.manifest").string();

  struct Case {
    std::string content;
    std::optional<std::string> body;
    bool partialPassAfter;
  };
  // An empty manifest, padded or not, and an empty file both give "" and end the partial pass. A
  // manifest with entries comes back with its line breaks removed and keeps the pass on. Text that
  // is not a files list gives nullopt and also leaves the pass on.
  std::vector<Case> cases = {
      {"  <files />\r\n", "", false},
      {"", "", false},
      {"<files>\r\n<file name=\"a\" size=\"1\" ticks=\"2\" />\n</files>\n",
       "<files><file name=\"a\" size=\"1\" ticks=\"2\" /></files>", true},
      {"this is no manifest", std::nullopt, true},
      {"<other/>", std::nullopt, true},
  };
  for (const Case& c : cases) {
    // The flag is set again before each case, so each result shows the effect of that case alone.
    state.partialPass = true;
    writeText(state.partialManifestPath, c.content);
    EXPECT_EQ(service.generatePartialManifest(), c.body) << c.content;
    EXPECT_EQ(state.partialPass, c.partialPassAfter) << c.content;
    // Whatever the content, the file is gone after one read.
    EXPECT_FALSE(hv::files::exists(state.partialManifestPath)) << "read once: " << c.content;
  }
  state.partialPass = true;
  // With the file gone, the body is empty and the pass ends.
  EXPECT_EQ(service.generatePartialManifest(), "") << "no file: nothing more";
  EXPECT_FALSE(state.partialPass);
  ASSERT_TRUE(hv::files::createDirectory(state.partialManifestPath).ok());
  // A folder in the file's place is not read as a manifest.
  EXPECT_EQ(service.generatePartialManifest(), std::nullopt) << "a folder is no manifest";
}

TEST_F(DataFileRequests, ChunksShareTheirBoundaryByte) {
  using Chunks = std::vector<HVDataFileService::Chunk>;
  // Each chunk runs from its start to its end, and one chunk's end is the next one's start. For
  // example, 12,000,000 bytes in 5,242,800-byte steps gives ends 5,242,800, 10,485,600 and then
  // the size itself.
  EXPECT_EQ(HVDataFileService::splitFileIntoChunks(12000000, 5242800),
            (Chunks{{0, 5242800}, {5242800, 10485600}, {10485600, 12000000}}));
  // An exact multiple ends on the size, with no empty last chunk.
  EXPECT_EQ(HVDataFileService::splitFileIntoChunks(10485600, 5242800), (Chunks{{0, 5242800}, {5242800, 10485600}}));
  EXPECT_EQ(HVDataFileService::splitFileIntoChunks(0, 5242800), Chunks{});
  EXPECT_EQ(HVDataFileService::splitFileIntoChunks(1, 5242800), (Chunks{{0, 1}}));
  // Sizes past the 32-bit range split the same way.
  EXPECT_EQ(HVDataFileService::splitFileIntoChunks(6000000000, 3000000000),
            (Chunks{{0, 3000000000}, {3000000000, 6000000000}}));
  // A chunk size of zero yields no chunks.
  EXPECT_EQ(HVDataFileService::splitFileIntoChunks(10, 0), Chunks{});
}

}  // namespace
}  // namespace servicestest
