/*
 * Connects the page's data calls to their helpers. Identity values go to the identity object,
 * shared values and stored files go to the shared values service, requests and page storage go to
 * their own members, and data files go to the data file service built over the session's record.
 * Backup and restore work runs off the main thread on one serial queue, and the page's completion
 * is posted back to the main queue. `appCheckIfFilesInstalled` reads the session's channel and
 * resets the session's failed mark before it downloads through the same file service.
 */
#include "services/HVPageDataServicesImpl.h"

#include <exception>
#include <utility>

#include "core/MLog.h"
#include "hv/bundle.h"
#include "hv/dispatch.h"
#include "hv/paths.h"
#include "services/HVApplicationBackups.h"
#include "services/HVCommandChannel.h"
#include "services/HVPageSession.h"
#include "services/HVSharedValuesService.h"

// `session_` is declared before `dataFiles_`, so it is bound first; the file service is built from
// the host and the session's `dataFiles` record, the same record whose `failed` mark
// `appCheckIfFilesInstalled` resets.
HVPageDataServicesImpl::HVPageDataServicesImpl(HVDataFileService::Host host, HVPageSession& session)
    : session_(session), dataFiles_(std::move(host), session.dataFiles) {}

void HVPageDataServicesImpl::setGUID(const std::string& guid) { identity_.setGUID(guid); }
std::optional<std::string> HVPageDataServicesImpl::getGUID() { return identity_.getGUID(); }
void HVPageDataServicesImpl::setInstitutionId(const std::string& id) { identity_.setInstitutionId(id); }
void HVPageDataServicesImpl::setInstitution(const std::string& institution) { identity_.setInstitution(institution); }
void HVPageDataServicesImpl::setProgram(const std::string& program) { identity_.setProgram(hv::Value(program)); }
void HVPageDataServicesImpl::setProgramId(const std::string& id) { identity_.setProgramId(hv::Value(id)); }
std::optional<std::string> HVPageDataServicesImpl::getProgramID() { return identity_.getProgramID(); }
void HVPageDataServicesImpl::setLanguage(const std::string& language) { identity_.setLanguage(language); }
std::optional<std::string> HVPageDataServicesImpl::getLanguageCode() { return identity_.getLanguageCode(); }
void HVPageDataServicesImpl::setLanguageTextKey(const std::string& key, const std::string& text) {
  identity_.setLanguageTextKey(key, text);
}
std::optional<std::string> HVPageDataServicesImpl::customLanguageTextForKey(const std::string& key,
                                                                            const std::string& defaultValue) {
  return identity_.customLanguageTextForKey(key, defaultValue);
}
void HVPageDataServicesImpl::setKeyValue(const std::string& key, const std::string& value) {
  HVSharedValuesService::setKeyValue(key, value);
}
std::optional<std::string> HVPageDataServicesImpl::getKeyValue(const std::string& key) {
  return HVSharedValuesService::getKeyValue(key);
}
bool HVPageDataServicesImpl::store(const std::string& name, const std::string& content) {
  return HVSharedValuesService::store(name, content);
}
std::optional<std::string> HVPageDataServicesImpl::retrieve(const std::string& name) {
  return HVSharedValuesService::retrieve(name);
}
std::optional<std::string> HVPageDataServicesImpl::getToken(const std::string& text) {
  return identity_.getToken(hv::Value(text));
}
void HVPageDataServicesImpl::setConfiguration(const std::string& configuration, const std::string& institutionCode,
                                              std::function<void()> done) {
  identity_.setConfiguration(configuration, institutionCode, std::move(done));
}
void HVPageDataServicesImpl::setCandidateID(const std::string& candidateID) { identity_.setCandidateID(candidateID); }
std::optional<std::string> HVPageDataServicesImpl::getCandidateID() { return identity_.getCandidateID(); }
void HVPageDataServicesImpl::getMessages(std::function<void()> done) { identity_.getMessages(std::move(done)); }
void HVPageDataServicesImpl::logTestComplete(const std::string& text) { HVSharedValuesService::logTestComplete(text); }
void HVPageDataServicesImpl::setBaseUrl(const std::string& url) { dataFiles_.setBaseUrl(url); }
int32_t HVPageDataServicesImpl::downloadDataFilesAsync(const std::string& files) {
  // The page expects a number, so the service's true or false becomes 1 or 0.
  return dataFiles_.downloadDataFilesAsync(files) ? 1 : 0;
}
int32_t HVPageDataServicesImpl::appCheckIfFilesInstalled(const std::string& folder, const std::string& language) {
  // After the test taker restarted the application the files were checked already.
  if (session_.channel.restartByButton()) return 1;
  // Resets the session record's failure mark before this check starts its download.
  session_.dataFiles.failed = false;
  dataFiles_.setTestName(folder);
  (void)dataFiles_.refreshNetworkCacheRoot();  // the download reads the root it sets
  // For folder "Math" and language "en" the download asked for is "Math/en", and its 1 or 0 is the
  // answer.
  return downloadDataFilesAsync(folder + "/" + language);
}
std::optional<std::string> HVPageDataServicesImpl::queryBrowserPath() {
  // The audio preparation is optional; when none was set, the path is answered straight away.
  if (prepareAudio_) prepareAudio_();
  return hv::Bundle::main().bundlePath();
}
void HVPageDataServicesImpl::verifyDataFileStatusAsync(const std::string& files) {
  dataFiles_.verifyDataFileStatusAsync(files);
}
bool HVPageDataServicesImpl::deleteFile(const std::string& path) {
  // The page always gets true; whatever the shared service does with the path is not passed on.
  HVSharedValuesService::deleteFile(path);
  return true;
}
void HVPageDataServicesImpl::requestPost(const std::string& url, const std::string& data, RequestAnswer answer) {
  requests_.requestPost(url, data, std::move(answer));
}
void HVPageDataServicesImpl::requestGet(const std::string& url, const std::string& data, RequestAnswer answer) {
  requests_.requestGet(url, data, std::move(answer));
}
void HVPageDataServicesImpl::requestPostWithoutData(const std::string& url, std::function<void()> done) {
  requests_.requestPostWithoutData(url, std::move(done));
}
void HVPageDataServicesImpl::storageSet(const std::string& key, const std::string& value) {
  storage_.storageSet(key, hv::Value(value));
}
std::optional<std::string> HVPageDataServicesImpl::storageGetValue(const std::string& key) {
  return storage_.storageGetValue(key);
}
// Widened to the signed 64-bit width the page interface uses.
int64_t HVPageDataServicesImpl::storageGetLength() { return static_cast<int64_t>(storage_.storageGetLength()); }
std::optional<std::string> HVPageDataServicesImpl::storageGetKey(const std::string& index) {
  return storage_.storageGetKey(hv::Value(index));
}
// The removal's own result is dropped, as the page call returns nothing.
void HVPageDataServicesImpl::storageRemove(const std::string& key) { (void)storage_.storageRemove(key); }
void HVPageDataServicesImpl::storageClear() { storage_.storageClear(); }
void HVPageDataServicesImpl::restoreDataFiles(const std::string& dataFile, const std::string& workingFolder,
                                              std::function<void()> done) {
  // Into the application's working folder only, as its own REST:: restores: the application
  // can put a link anywhere on the way below the home folder.
  runBackupWork(
      [dataFile, workingFolder, password = HVApplicationBackups::passwordFor(dataFile)] {
        // The password was looked up when the lambda was built, on the calling thread, before the
        // work went onto the queue.
        HVCommandChannel::restoreInWorkingFolder(dataFile, password, workingFolder);
      },
      std::move(done));
}
void HVPageDataServicesImpl::backupDataFile(const std::string& dataFile, const std::string& pristinePath,
                                            const std::string& workingPath, const std::string& basePath,
                                            std::function<void()> done) {
  (void)pristinePath;  // compared by the channel's SHABAK, not used here
  // Shares the restore's serial queue, so a backup and a restore never overlap and run in the
  // order the page asked.
  runBackupWork(
      [dataFile, workingPath, basePath, password = HVApplicationBackups::passwordFor(dataFile)] {
        // The working path is passed both as written and with a leading tilde expanded.
        HVApplicationBackups::backupFrom(dataFile, password, workingPath, basePath,
                                         hv::Paths::expandTilde(workingPath));
      },
      std::move(done));
}
// Only the work and `done` are captured, not `this`, so the queued block does not read this
// object's members.
void HVPageDataServicesImpl::runBackupWork(std::function<void()> work, std::function<void()> done) {
  // A restore waits for its folder's turn while another restore, the application's too, is in
  // it, and a large backup takes seconds: neither holds the main loop.
  if (!backupWork_) backupWork_ = hv::DispatchQueue::createSerial("HVPageDataServices.backups");
  // The queue is created on the first backup or restore and reused after that, so every later call
  // lines up behind earlier ones.
  backupWork_->async([work = std::move(work), done = std::move(done)] {
    // A failure in the file work is logged here instead of leaving the queue, so `done` is still
    // posted.
    try {
      work();
    } catch (const std::exception& error) {
      HVLOG_ERROR("Backup work not carried out: {}", error.what());
    }
    // `done` is posted to the main queue whether or not the work succeeded; an empty one is
    // skipped.
    if (done) hv::DispatchQueue::main()->async(done);
  });
}
