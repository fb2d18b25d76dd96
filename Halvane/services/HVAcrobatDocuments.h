// The document side of the application the listener serves: documents copied into the
// working folder, the pristine and working folders for the page, the check that the
// application is installed in a supported form, and its last-folder preference pointed at
// the working folder for the time of the test (and put back at exit).
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace hv {
class FolderWatch;
}
class HVCommandChannel;
struct DataFileSyncState;

class HVAcrobatDocuments {
 public:
  static constexpr const char* kBundleIdentifier = "com.adobe.Acrobat.Pro";
  static constexpr const char* kLastFolderKey = "NSNavLastRootDirectory";

  // The data-file destination the pristine folder is read from; the channel's form
  // identifier that names the last folder.
  HVAcrobatDocuments(const DataFileSyncState& dataFiles, const HVCommandChannel& channel);
  void reset();

  // "~/Applications/ORN/Exam Files/" expanded.
  static std::string workingFolder();
  // The data-file destination up to its first "/Exam Prerequisites".
  std::string pristineRoot() const;

  bool copyAcrobatDocumentsFrom(const std::string& source, const std::string& destination, bool override);
  static bool fileCopyingForAcrobat(const std::string& source, const std::string& destination, bool override);
  std::optional<std::string> venlaInit();
  static bool checkIfSupportedApplicationInstalled();

  // The form identifier the page's parameters named; the last-folder steps need it.
  void acrobatOpenDefaultFolderScript();
  void restoreAcrobatOpenDefaultFolderScript();
  // The preference file changed: its folder is put back when it moved away.
  void presentedItemDidChange();
  bool restoreValue() const { return restoreValue_; }

 private:
  const DataFileSyncState* dataFiles_;
  const HVCommandChannel* channel_;
  std::optional<std::string> existingValue_;
  bool restoreValue_ = false;
  std::string target_;
  std::shared_ptr<hv::FolderWatch> presenter_;
};
