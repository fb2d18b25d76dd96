// The page's data services behind the page-visible names: data files, shared values and
// stored files, page requests, identity values, page storage.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "services/HVDataFileService.h"
#include "services/HVPageIdentity.h"
#include "services/HVPageRequests.h"
#include "services/HVPageServices.h"
#include "services/HVPageStorage.h"

namespace hv {
class DispatchQueue;
}  // namespace hv
class HVPageSession;

class HVPageDataServicesImpl : public HVPageDataServices {
 public:
  // The session's sync record and channel (the hello list, the restart button's mark).
  HVPageDataServicesImpl(HVDataFileService::Host host, HVPageSession& session);

  void setGUID(const std::string& guid) override;
  std::optional<std::string> getGUID() override;
  void setInstitutionId(const std::string& institutionId) override;
  void setInstitution(const std::string& institution) override;
  void setProgram(const std::string& program) override;
  void setProgramId(const std::string& programId) override;
  std::optional<std::string> getProgramID() override;
  void setLanguage(const std::string& language) override;
  std::optional<std::string> getLanguageCode() override;
  void setLanguageTextKey(const std::string& key, const std::string& text) override;
  std::optional<std::string> customLanguageTextForKey(const std::string& key, const std::string& defaultValue) override;
  void setKeyValue(const std::string& key, const std::string& value) override;
  std::optional<std::string> getKeyValue(const std::string& key) override;
  bool store(const std::string& name, const std::string& fileContent) override;
  std::optional<std::string> retrieve(const std::string& name) override;
  std::optional<std::string> getToken(const std::string& text) override;
  void setConfiguration(const std::string& configuration, const std::string& institutionCode,
                        std::function<void()> done) override;
  // The hello list of the external application's command channel.
  void setParameters(const std::string& parameters) override;
  void setCandidateID(const std::string& candidateID) override;
  std::optional<std::string> getCandidateID() override;
  void getMessages(std::function<void()> done) override;
  void logTestComplete(const std::string& text) override;
  void setBaseUrl(const std::string& url) override;
  int32_t downloadDataFilesAsync(const std::string& files) override;
  void verifyDataFileStatusAsync(const std::string& files) override;
  // The download of "folder/language"; YES at once after the application's restart button.
  int32_t appCheckIfFilesInstalled(const std::string& folder, const std::string& language) override;
  // The main bundle's path, once the page's audio is ready (see setAudioPreparation).
  std::optional<std::string> queryBrowserPath() override;
  // What makes the page's audio manager before the browser path is answered.
  void setAudioPreparation(std::function<void()> prepare) { prepareAudio_ = std::move(prepare); }
  bool deleteFile(const std::string& path) override;
  void requestPost(const std::string& url, const std::string& data, RequestAnswer answer) override;
  void requestGet(const std::string& url, const std::string& data, RequestAnswer answer) override;
  void requestPostWithoutData(const std::string& url, std::function<void()> done) override;
  void storageSet(const std::string& key, const std::string& value) override;
  std::optional<std::string> storageGetValue(const std::string& key) override;
  int64_t storageGetLength() override;
  std::optional<std::string> storageGetKey(const std::string& index) override;
  void storageRemove(const std::string& key) override;
  void storageClear() override;
  void restoreDataFiles(const std::string& dataFile, const std::string& workingFolder,
                        std::function<void()> done) override;
  void backupDataFile(const std::string& dataFile, const std::string& pristinePath, const std::string& workingPath,
                      const std::string& basePath, std::function<void()> done) override;

  HVDataFileService& dataFiles() { return dataFiles_; }
  HVPageIdentity& identity() { return identity_; }

 private:
  // Runs `work` on the backups' queue, then `done` on the main thread.
  void runBackupWork(std::function<void()> work, std::function<void()> done);

  HVPageSession& session_;
  HVDataFileService dataFiles_;
  HVPageIdentity identity_;
  HVPageRequests requests_;
  HVPageStorage storage_;
  std::function<void()> prepareAudio_;
  // The backups' file work, one call at a time in the order the page asked.
  std::shared_ptr<hv::DispatchQueue> backupWork_;
};
