// Data-file syncs over real sockets against the loopback fake of the provider's service:
// chunked downloads on worker threads, unpacking, direct transfers, partial passes and
// every failure a service can cause.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "core/SSZipArchive.h"
#include "data_file_doubles.h"
#include "hv/crypto.h"
#include "hv/date_format.h"
#include "hv/run_loop.h"
#include "services/HVDataFileService.h"
#include "services/HVPageSession.h"
#include "services_fixture.h"
#include "support/silent_peer.h"
#include "support/wait_bounds.h"

namespace servicestest {
namespace {

using hvtest::ChunkFault;
using hvtest::DataFileAnswer;
using hvtest::FakeDataFiles;

// Random bytes barely compress, so an archive holding 2000 of them stays above 2000 bytes and
// spans several 1000-byte chunks, which the tests rely on; the optional from the crypto call is
// dereferenced unchecked.
std::string randomBytes(size_t count) {
  std::optional<hv::Data> bytes = hv::crypto::randomBytes(count);
  return std::string(bytes->begin(), bytes->end());
}

// Each test gets a service whose chunk size is 1000 and thread count 3, counts how often the
// browser window is hidden and shown, and keeps the most recent progress window in `progress`.
class DataFileSync : public ServicesFixture {
 protected:
  std::shared_ptr<RecordingProgress> progress;
  // Handed to the next progress window made and cleared by std::exchange, so only the first sync
  // after it is set runs it.
  std::function<void()> whileShown;
  int hides = 0;
  int shows = 0;
  std::unique_ptr<HVDataFileService> service;

  void SetUp() override {
    ServicesFixture::SetUp();
    // These two settings fix the numbers the tests check: ranges are split at 1000 bytes, and at
    // most three chunk requests are open at once.
    useSettings({{"Properties", hv::Dictionary{{"IFSChunkSize", "1000"}, {"IFSThreadCount", "3"}}}});
    service = makeService();
  }

  // Every service made here shares HVPageSession::current().dataFiles, so two services see one
  // session's sync state; `progress` is replaced each time any of them makes a window.
  std::unique_ptr<HVDataFileService> makeService() {
    HVDataFileService::Host host;
    host.hideBrowserWindow = [this] { ++hides; };
    host.showBrowserWindow = [this] { ++shows; };
    host.makeProgress = [this] {
      progress = std::make_shared<RecordingProgress>();
      progress->whileShown = std::exchange(whileShown, nullptr);
      return progress;
    };
    auto s = std::make_unique<HVDataFileService>(host, HVPageSession::current().dataFiles);
    s->setBaseUrl(baseUrl());
    s->setRequestTimeout(hvtest::kHangGuardSeconds);  // a hang guard: chunks are held back until all are asked
    return s;
  }

  // With the default folder this is examFiles() + "/PRG1/Unit".
  std::string destination(const std::string& folder = "Unit") const { return examFiles() + "/PRG1/" + folder; }

  // A zip archive of the files (relative name -> content), with their modification dates.
  std::string archiveOf(const std::map<std::string, std::string>& files,
                        const std::map<std::string, double>& dates = {}) {
    // A counter gives each archive its own source folder, so files written for an earlier archive
    // never end up in a later one.
    std::string source = (dir / ("zip-src-" + std::to_string(++archives_))).string();
    for (const auto& [name, content] : files) {
      writeText(source + "/" + name, content);
      if (auto d = dates.find(name); d != dates.end()) {
        // Dates are set before zipping so the archive carries them; the time-zone test needs this
        // for new.txt.
        EXPECT_TRUE(hv::files::setModificationDate(source + "/" + name, d->second).ok());
      }
    }
    std::string zip = source + ".zip";
    EXPECT_TRUE(SSZipArchive::createZipFileAtPathWithContentsOfDirectory(zip, source));
    // The zip's bytes are the payload the fake service hands out.
    return readText(zip);
  }

  // The names of every item below the folder, relative to it.
  static std::set<std::string> itemsBelow(const std::string& folder) {
    std::set<std::string> names;
    // A recursive_directory_iterator on a missing folder throws, so a missing folder answers an
    // empty set instead.
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
      names.insert(std::filesystem::relative(entry.path(), folder).string());
    return names;
  }

  // Sorted, so the comparison does not depend on the order in which the worker threads asked.
  static std::vector<std::string> ranges(const std::vector<hvtest::ServiceRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.header("Range"));
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  // Only grows, numbering the source folders.
  int archives_ = 0;
};

TEST_F(DataFileSync, DownloadsInParallelChunksAndUnpacks) {
  std::string notes = randomBytes(2000);
  std::string payload = archiveOf({{"notes.bin", notes}, {"sub/b.txt", "second file"}});
  ASSERT_GT(payload.size(), 2000u);
  fake->dataFiles().planAnswers({DataFileAnswer::archive(payload)});
  // The fake holds chunk answers back until three chunk requests are in, so the sync can only
  // finish if three run at once.
  fake->dataFiles().holdChunksUntil(3);

  // The call returns only once the sync has ended, so the files can be checked right after it.
  ASSERT_TRUE(service->downloadDataFilesAsync("Unit"));

  EXPECT_EQ(readText(destination() + "/notes.bin"), notes);
  EXPECT_EQ(readText(destination() + "/sub/b.txt"), "second file");
  EXPECT_EQ(itemsBelow(destination()), (std::set<std::string>{"notes.bin", "sub", "sub/b.txt"}));
  // The set leaves out any payload file or unpacking folder under PRG1; only the unpacked tree
  // remains.
  EXPECT_EQ(itemsBelow(examFiles() + "/PRG1"),
            (std::set<std::string>{"Unit", "Unit/notes.bin", "Unit/sub", "Unit/sub/b.txt"}))
      << "no payload or unpacking folder is left";
  EXPECT_EQ(hv::files::attributes(destination() + "/sub/b.txt")->mode, 0644u);
  EXPECT_EQ(hv::files::attributes(destination() + "/sub")->mode, 0755u);

  FakeDataFiles& files = fake->dataFiles();
  EXPECT_TRUE(files.refusals().empty()) << files.refusals().front();
  ASSERT_EQ(files.manifestRequests().size(), 1u);
  EXPECT_EQ(files.manifestRequests()[0].path, FakeDataFiles::kManifestPath);
  // An empty folder is described as an empty manifest, sent with refresh=new.
  EXPECT_EQ(files.manifestRequests()[0].body, "<files></files>");
  EXPECT_EQ(files.manifestRequests()[0].param("refresh"), "new");
  std::vector<std::string> expected;
  // The expected ranges come from the service's own chunk splitter with the same 1000-byte size,
  // written as HTTP Range values.
  for (const auto& chunk : HVDataFileService::splitFileIntoChunks(static_cast<int64_t>(payload.size()), 1000))
    expected.push_back("bytes=" + std::to_string(chunk.start) + "-" + std::to_string(chunk.end));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ranges(files.chunkRequests()), expected);
  for (const auto& chunk : files.chunkRequests()) {
    // Every chunk names the file guid the manifest answer gave.
    EXPECT_EQ(chunk.header("x-download-fi-guid"), "FI-1");
    EXPECT_EQ(chunk.param("refresh"), "partial");
  }
  // Three matches IFSThreadCount; the hold at the start makes this the exact count, not just a
  // maximum.
  EXPECT_EQ(files.maxConcurrentChunks(), 3);

  EXPECT_TRUE(progress->shown);
  EXPECT_EQ(progress->title, "Unit");
  EXPECT_TRUE(progress->closed);
  ASSERT_GE(progress->texts.size(), 2u);
  EXPECT_NE(progress->texts.back().find(" KB"), std::string::npos) << progress->texts.back();
  // One sync hides the browser window once and shows it again once.
  EXPECT_EQ(hides, 1);
  EXPECT_EQ(shows, 1);

  // The next sync describes what is there; "not modified" ends it well at once.
  fake->dataFiles().planAnswers({DataFileAnswer::notModified()});
  // The second sync describes the folder the first one unpacked.
  ASSERT_TRUE(service->downloadDataFilesAsync("Unit"));
  ASSERT_EQ(files.manifestRequests().size(), 2u);
  std::string body = files.manifestRequests()[1].body;
  // notes.bin was 2000 random bytes, so its size is given as 2000.
  EXPECT_NE(body.find("<file name=\"notes.bin\" size=\"2000\""), std::string::npos) << body;
  // Sub-folder paths appear with a backslash separator in the manifest.
  EXPECT_NE(body.find("<file name=\"sub\\b.txt\" size=\"11\""), std::string::npos) << body;
  // No chunk is asked for when the answer is "not modified".
  EXPECT_EQ(files.chunkRequests().size(), expected.size());
  EXPECT_TRUE(files.deleteRequests().empty()) << "the download forgets the folder id first";
  EXPECT_EQ(progress->texts.size(), 1u) << "only the waiting message";
}

TEST_F(DataFileSync, EveryFailureKeepsTheEarlierFiles) {
  struct Case {
    std::string name;
    std::function<DataFileAnswer(const std::string& payload)> answer;
    std::optional<ChunkFault> fault;
  };
  // Every failure case below answers with the same kind of archive, so only its fault differs.
  auto archive = [](const std::string& p) { return DataFileAnswer::archive(p); };
  // Keeps the archive but overrides the length the manifest answer announces.
  auto announcing = [](std::string length) {
    return [length](const std::string& p) {
      DataFileAnswer a = DataFileAnswer::archive(p);
      a.announcedLength = length;
      return a;
    };
  };
  std::vector<Case> cases = {
      {"no length header", [](const std::string&) { return DataFileAnswer::withoutLength(); }, {}},
      {"manifest answered 500", [](const std::string&) { return DataFileAnswer::withStatus(500); }, {}},
      {"length is no number", announcing("12abc"), {}},
      {"length longer than the file", announcing("9000"), {}},
      {"length shorter than the file", announcing("1500"), {}},
      {"short chunk", archive, ChunkFault::Short},
      {"chunk without content range", archive, ChunkFault::NoContentRange},
      {"chunk at the wrong offset", archive, ChunkFault::WrongOffset},
      {"chunk of a longer file", archive, ChunkFault::BeyondFile},
      {"chunk cut off", archive, ChunkFault::Cut},
      {"chunk answered 500", archive, ChunkFault::ServerError},
      {"stalled chunk", archive, ChunkFault::Stall},
      {"corrupt archive", [](const std::string&) { return DataFileAnswer::archive(randomBytes(2500)); }, {}},
  };
  // The payload would replace keep.txt with "new", so finding "old" afterwards proves no failing
  // case applied anything.
  writeText(destination() + "/keep.txt", "old");
  // 2500 random bytes keep the archive above 2500 bytes, so a chunk starts at 1000 and can carry
  // the planned fault.
  std::string payload = archiveOf({{"keep.txt", "new"}, {"added.bin", randomBytes(2500)}});
  int caseNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's payload has its own guid: a request of the case before, cut on the
    // client's side but still read by the service, cannot take this case's fault.
    DataFileAnswer answer = c.answer(payload);
    answer.fileGuid = "FI-case-" + std::to_string(++caseNumber);
    fake->dataFiles().planAnswers({answer});
    if (c.fault) fake->dataFiles().planChunkFault(1000, *c.fault, answer.fileGuid);
    // Only a stalled chunk needs the time-out to fail; elsewhere it would hide the fault.
    bool stalled = c.fault == ChunkFault::Stall;
    service->setRequestTimeout(stalled ? 1 : hvtest::kHangGuardSeconds);
    // Counted per case, since every case must show the window again exactly once.
    int showsBefore = shows;
    EXPECT_FALSE(service->downloadDataFilesAsync("Unit"));
    EXPECT_EQ(readText(destination() + "/keep.txt"), "old");
    // Nothing of a failed download (added.bin, payload, unpacking folder) may stay behind.
    EXPECT_EQ(itemsBelow(examFiles() + "/PRG1"), (std::set<std::string>{"Unit", "Unit/keep.txt"}));
    EXPECT_TRUE(progress->closed);
    EXPECT_EQ(shows, showsBefore + 1) << "the browser window is shown again";
    // The session's sync is marked finished even when it fails.
    EXPECT_TRUE(HVPageSession::current().dataFiles.finished);
  }
  // The fake refused no request across all thirteen cases.
  EXPECT_TRUE(fake->dataFiles().refusals().empty());
}

TEST_F(DataFileSync, OneSyncAtATime) {
  // A second service tries to start while the first one's progress window shows; its call must be
  // turned down.
  fake->dataFiles().planAnswers({DataFileAnswer::archive(archiveOf({{"a.txt", "A"}}))});
  std::optional<bool> nested;
  std::unique_ptr<HVDataFileService> other = makeService();
  whileShown = [&] {
    nested = other->downloadDataFilesAsync("Other");
    other->verifyDataFileStatusAsync("Other");
  };
  // The outer sync still succeeds; the nested download answers false and its verification makes no
  // manifest request, leaving one.
  EXPECT_TRUE(service->downloadDataFilesAsync("Unit"));
  EXPECT_EQ(nested, false);
  EXPECT_EQ(fake->dataFiles().manifestRequests().size(), 1u);
  EXPECT_FALSE(hv::files::exists(destination("Other")));
}

TEST_F(DataFileSync, AnUnreachableServiceFailsTheSync) {
  // A loopback address on port 1, where the connection attempt fails.
  service->setBaseUrl("https://127.0.0.1:1/Mac/GetConfiguration.aspx");
  EXPECT_FALSE(service->downloadDataFilesAsync("Unit"));
  EXPECT_TRUE(progress->closed);
  // An early failure still closes the progress window and shows the browser window once.
  EXPECT_EQ(shows, 1);
}

// A service that takes the manifest request in and never answers: the main loop runs while
// the sync waits for it (a timer of it fires then, the request still open), and the sync
// fails once the service goes.
TEST_F(DataFileSync, AManifestRequestThatWaitsLeavesTheLoopRunning) {
  auto peer = std::make_unique<hvtest::SilentPeer>();
  service->setBaseUrl(peer->url() + "/Mac/GetConfiguration.aspx");
  // A quarter of the hang guard bounds the wait should the closed connection not fail the request.
  service->setRequestTimeout(hvtest::kHangGuardSeconds / 4);
  std::optional<bool> openWhenTheTimerFired;
  // A repeating 1 ms timer, so it fires while the sync waits on the manifest request.
  auto timer = hv::RunLoop::main().scheduleTimer(0.001, true, [&](hv::Timer& t) {
    // After the reset `peer` is null and the timer does nothing more.
    const int fd = peer ? peer->takeConnection() : -1;
    if (fd < 0) return;
    openWhenTheTimerFired = hvtest::SilentPeer::stillOpen(fd);
    // Closing the silent peer ends the open request, which makes the sync fail.
    peer.reset();  // the request fails
    t.invalidate();
  });
  EXPECT_FALSE(service->downloadDataFilesAsync("Unit"));
  // Stops the timer even when it never saw a connection.
  timer->invalidate();
  EXPECT_EQ(openWhenTheTimerFired, true);
}

// The manifest describes files down to its depth bound, far below any exam's folder, and
// logs what it left out.
TEST_F(DataFileSync, TheManifestWalkStopsAtItsDepthBound) {
  std::string chain = (dir / "deep").string();
  // The loop appends 127 "d" levels below deep, so kept.txt sits inside the 127th folder and
  // left.txt one level deeper; the bound lies between them.
  for (int depth = 1; depth < 128; ++depth) chain += "/d";
  writeText(chain + "/kept.txt", "k");
  writeText(chain + "/d/left.txt", "l");
  const std::string manifest = HVDataFileService::generateManifest((dir / "deep").string());
  EXPECT_NE(manifest.find("kept.txt"), std::string::npos);
  EXPECT_EQ(manifest.find("left.txt"), std::string::npos);
}

TEST_F(DataFileSync, DirectTransferReplacesTheNamedFileOnlyWhenComplete) {
  writeText(destination() + "/video.bin", "old video");
  std::string video = randomBytes(2500);
  int64_t ticks = HVDataFileService::generateTicks(1577836800);  // 2020-01-01 UTC
  fake->dataFiles().planAnswers({DataFileAnswer::directFile("video.bin", video, ticks)});
  // A direct transfer answer carries one named file with its ticks rather than an archive.
  ASSERT_TRUE(service->downloadDataFilesAsync("Unit"));
  EXPECT_EQ(readText(destination() + "/video.bin"), video);
  // The ticks from generateTicks turn back into the same seconds as the file's modification date.
  EXPECT_NEAR(hv::files::attributes(destination() + "/video.bin")->modificationDate, 1577836800, 1e-3);
  EXPECT_EQ(hv::files::attributes(destination() + "/video.bin")->mode, 0644u);
  EXPECT_EQ(itemsBelow(destination()), std::set<std::string>{"video.bin"});
  for (const auto& chunk : fake->dataFiles().chunkRequests()) {
    // Chunks of a direct transfer are marked with this header and refresh=new.
    EXPECT_EQ(chunk.header("x-direct-file-transfer"), "1");
    EXPECT_EQ(chunk.param("refresh"), "new");
  }

  fake->dataFiles().planAnswers({DataFileAnswer::directFile("video.bin", randomBytes(2500), ticks)});
  // The chunk at 2000 is the last of the 2500 bytes; cutting it short must leave the earlier video
  // in place.
  fake->dataFiles().planChunkFault(2000, ChunkFault::Short);
  EXPECT_FALSE(service->downloadDataFilesAsync("Unit"));
  EXPECT_EQ(readText(destination() + "/video.bin"), video);
  EXPECT_EQ(itemsBelow(destination()), std::set<std::string>{"video.bin"});

  // Names holding a path part, "..", or nothing fail the sync, and no file appears anywhere under
  // PRG1.
  for (std::string hostile : {"../escape.bin", "sub/escape.bin", "..", ""}) {
    fake->dataFiles().planAnswers({DataFileAnswer::directFile(hostile, "x", ticks)});
    EXPECT_FALSE(service->downloadDataFilesAsync("Unit")) << hostile;
  }
  EXPECT_EQ(itemsBelow(examFiles() + "/PRG1"), (std::set<std::string>{"Unit", "Unit/video.bin"}));
}

TEST_F(DataFileSync, PartialPassesFollowTheService) {
  std::string wanted = "<files><file name=\"b.txt\" size=\"0\" ticks=\"0\" /></files>";
  // The first archive carries a partial.manifest asking for b.txt, which makes the service run a
  // second, partial pass served by the second answer.
  fake->dataFiles().planAnswers(
      {DataFileAnswer::archive(archiveOf({{"a.txt", "A"}, {"partial.manifest", wanted + "\r\n"}}), "FI-1"),
       DataFileAnswer::archive(archiveOf({{"b.txt", "B"}}), "FI-2")});
  ASSERT_TRUE(service->downloadDataFilesAsync("Unit"));
  EXPECT_EQ(itemsBelow(destination()), (std::set<std::string>{"a.txt", "b.txt"}));
  auto manifests = fake->dataFiles().manifestRequests();
  ASSERT_EQ(manifests.size(), 2u);
  EXPECT_EQ(manifests[1].path, FakeDataFiles::kPartialManifestPath);
  EXPECT_EQ(manifests[1].param("refresh"), "partial");
  // The body is the wanted manifest without its trailing line break.
  EXPECT_EQ(manifests[1].body, wanted);
  // The partial pass names the folder guid the first pass received.
  EXPECT_EQ(manifests[1].header("x-download-fo-guid"), "FO-1");

  // "Nothing more" ends the sync with the folder's delete request.
  fake->dataFiles().planAnswers({DataFileAnswer::archive(archiveOf({{"partial.manifest", "<files />"}}))});
  ASSERT_TRUE(service->downloadDataFilesAsync("Unit"));
  EXPECT_EQ(fake->dataFiles().manifestRequests().size(), 3u);
  ASSERT_EQ(fake->dataFiles().deleteRequests().size(), 1u);
  EXPECT_EQ(fake->dataFiles().deleteRequests()[0].header("x-download-fo-guid"), "FO-1");
  // The partial.manifest itself is never left in the folder.
  EXPECT_FALSE(hv::files::exists(destination() + "/partial.manifest"));

  // "Not modified" in a partial pass fails the sync.
  fake->dataFiles().planAnswers(
      {DataFileAnswer::archive(archiveOf({{"partial.manifest", wanted}})), DataFileAnswer::notModified()});
  EXPECT_FALSE(service->downloadDataFilesAsync("Unit"));

  // A service that always wants more is stopped.
  std::vector<DataFileAnswer> endless(80, DataFileAnswer::directFile("f.bin", "data", 0));
  for (auto& answer : endless) answer.partialDownload = "1";
  fake->dataFiles().planAnswers(endless);
  size_t before = fake->dataFiles().manifestRequests().size();
  EXPECT_FALSE(service->downloadDataFilesAsync("Unit"));
  size_t passes = fake->dataFiles().manifestRequests().size() - before;
  // Between 10 and 80 passes shows the service stops on a bound of its own rather than at the end
  // of the answers.
  EXPECT_GT(passes, 10u);
  EXPECT_LT(passes, 80u);
}

// Sets TZ for a scope and applies it with tzset, then puts the earlier value back or removes TZ if
// there was none.
class LocalTimeZone {
 public:
  explicit LocalTimeZone(const char* zone) {
    // getenv's pointer is copied at once, since the later setenv may change what it points to.
    if (const char* tz = std::getenv("TZ")) previous_ = tz;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

TEST_F(DataFileSync, MarkersDeleteAndFreshFilesGetTheirWallClockAsUTC) {
  // POSIX Etc zones invert the sign, so Etc/GMT-2 is two hours east of UTC.
  LocalTimeZone zone("Etc/GMT-2");  // UTC+2
  double localNoon = hv::parseDate("yyyy-MM-dd H:mm:ss", "2021-06-01 12:00:00", hv::TimeZone::Local)->secondsSince1970;
  double utcNoon = hv::parseDate("yyyy-MM-dd H:mm:ss", "2021-06-01 12:00:00", hv::TimeZone::UTC)->secondsSince1970;
  // Noon read as local time is 7200 seconds earlier than noon read as UTC.
  ASSERT_EQ(utcNoon - localNoon, 7200);
  // localNoon + 0.75 turns into utcNoon exactly: the fraction is dropped and the wall clock is
  // taken as UTC, adding the 7200 seconds.
  EXPECT_EQ(HVDataFileService::convertDate(localNoon + 0.75, true, false), utcNoon);

  writeText(destination() + "/old.txt", "old");
  writeText(destination() + "/keep.txt", "keep");
  ASSERT_TRUE(hv::files::setModificationDate(destination() + "/keep.txt", 1000000).ok());
  fake->dataFiles().planAnswers({DataFileAnswer::archive(
      archiveOf({{"new.txt", "new"}, {"old.txt.delete", ""}, {"gone.txt.delete", ""}}, {{"new.txt", localNoon}}))});
  ASSERT_TRUE(service->downloadDataFilesAsync("Unit"));
  EXPECT_EQ(itemsBelow(destination()), (std::set<std::string>{"keep.txt", "new.txt"}));
  // new.txt was zipped with localNoon and lands with its wall clock read as UTC.
  EXPECT_EQ(hv::files::attributes(destination() + "/new.txt")->modificationDate, utcNoon);
  // A file the archive does not touch keeps its date.
  EXPECT_EQ(hv::files::attributes(destination() + "/keep.txt")->modificationDate, 1000000);
}

TEST_F(DataFileSync, VerificationUsesItsPageAndTheKnownFolderId) {
  writeText(destination() + "/a.txt", "A");
  // A folder guid already in the session is the one verification sends.
  HVPageSession::current().dataFiles.folderGuid = "FO-9";
  fake->dataFiles().planAnswers({DataFileAnswer::notModified()});
  service->verifyDataFileStatusAsync("Unit");
  auto manifests = fake->dataFiles().manifestRequests();
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0].path, FakeDataFiles::kVerifyPath);
  EXPECT_EQ(manifests[0].header("x-download-fo-guid"), "FO-9");
  EXPECT_NE(manifests[0].body.find("name=\"a.txt\""), std::string::npos);
  ASSERT_EQ(fake->dataFiles().deleteRequests().size(), 1u);
  EXPECT_EQ(fake->dataFiles().deleteRequests()[0].header("x-download-fo-guid"), "FO-9");
  // The delete request clears the session's folder guid.
  EXPECT_FALSE(HVPageSession::current().dataFiles.folderGuid);
  EXPECT_EQ(progress, nullptr) << "no progress window of its own";
}

}  // namespace
}  // namespace servicestest
