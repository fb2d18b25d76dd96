/*
 * Serves the page's document commands for one desktop application. It copies documents from the
 * data-file folder into the working folder, reports the pristine and working folders as JSON,
 * checks a flag in the installed bundle, and points the application's last-folder preference at
 * the form's working subfolder. The pristine root is cut from the shared sync record's
 * destination, and the form identifier comes from the command channel; both are held by pointer
 * and must outlive the object. A folder watch on the preference file calls presentedItemDidChange,
 * which puts the target back, and restoring stops the watch and writes back the earlier value or
 * removes the key.
 */
#include "services/HVAcrobatDocuments.h"

#include <filesystem>

#include "core/MLog.h"
#include "hv/bundle.h"
#include "hv/files.h"
#include "hv/folder_watch.h"
#include "hv/paths.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "hv/user_defaults.h"
#include "hv/value.h"
#include "services/DataFileSyncState.h"
#include "services/HVCommandChannel.h"
#include "services/HVServicePage.h"

namespace fs = std::filesystem;

namespace {

// The pristine root from the last venlaInit, kept process-wide and overwritten on each call.
std::string& keptPristineRoot() {
  static std::string root;
  return root;
}

}  // namespace

HVAcrobatDocuments::HVAcrobatDocuments(const DataFileSyncState& dataFiles, const HVCommandChannel& channel)
    : dataFiles_(&dataFiles), channel_(&channel) {}

// The watch is stopped first because its callback captures this. The fresh object keeps only the
// two pointers, so restoreValue_ is cleared and a later restore does nothing.
void HVAcrobatDocuments::reset() {
  if (presenter_) presenter_->stop();
  *this = HVAcrobatDocuments(*dataFiles_, *channel_);
}

std::string HVAcrobatDocuments::workingFolder() { return hv::Paths::expandTilde("~/Applications/ORN/Exam Files/"); }

std::string HVAcrobatDocuments::pristineRoot() const {
  const std::string& destination = dataFiles_->destinationPath;
  // "/V/ORN/Exam Files/P1/Exam Prerequisites/X/" gives "/V/ORN/Exam Files/P1"; without that
  // segment the whole destination is returned.
  return destination.substr(0, destination.find("/Exam Prerequisites"));
}

bool HVAcrobatDocuments::copyAcrobatDocumentsFrom(const std::string& source, const std::string& destination,
                                                  bool override) {
  // The "%localpristine%" placeholder in the source becomes the pristine root, and a "~" in the
  // destination is expanded.
  return fileCopyingForAcrobat(hv::replacingOccurrences(source, "%localpristine%", pristineRoot()),
                               hv::Paths::expandTilde(destination), override);
}

bool HVAcrobatDocuments::fileCopyingForAcrobat(const std::string& source, const std::string& destination,
                                               bool override) {
  std::error_code ec;
  // An empty path or a missing source copies nothing and returns false.
  if (source.empty() || destination.empty() || !fs::exists(source, ec)) return false;
  const fs::path parent = fs::path(destination).parent_path();
  // Anything that is not a folder in the parent's place is removed and the folders are made;
  // errors here are ignored, and the copy reports them.
  if (!fs::is_directory(parent, ec)) {
    if (fs::exists(parent, ec)) fs::remove(parent, ec);
    fs::create_directories(parent, ec);
  }
  // symlink_status counts a link at the destination as present without following it. Without
  // override, an existing item is kept and the call still returns true.
  if (fs::exists(fs::symlink_status(destination, ec))) {
    if (!override) {
      HVLOG_INFO("File already exists at destination: {}", destination);
      return true;
    }
    // remove_all returns zero when nothing was removed, which counts as a failure too.
    if (!fs::remove_all(destination, ec) || ec) {
      HVLOG_INFO("Error deleting file at destination: {}", ec.message());
      return false;
    }
  }
  // The copy is recursive, so a source folder comes over with everything in it.
  fs::copy(source, destination, fs::copy_options::recursive, ec);
  if (ec) {
    HVLOG_INFO("Error copying file from source to destination: {}", ec.message());
    return false;
  }
  HVLOG_INFO("File copied successfully: {}", destination);
  return true;
}

std::optional<std::string> HVAcrobatDocuments::venlaInit() {
  hv::SystemLog::write("initVenla called");
  keptPristineRoot() = pristineRoot();
  std::error_code ec;
  const std::string working = workingFolder();
  // The working folder is made only when it is not already a folder; a failure returns nullopt.
  if (!fs::is_directory(working, ec) && !fs::create_directories(working, ec)) {
    hv::SystemLog::log("Error creating Workingpath: {}", ec.message());
    return std::nullopt;
  }
  hv::Dictionary answer{{"pristinePath", keptPristineRoot()}, {"workingPath", working}};
  // Pretty-printed JSON with escaped slashes undone: "\/Users\/x" becomes "/Users/x".
  return hv::replacingOccurrences(hv::Value(answer).toJSON(true), "\\/", "/");
}

bool HVAcrobatDocuments::checkIfSupportedApplicationInstalled() {
  std::error_code ec;
  // Only the top level of Applications is scanned. The first bundle with the identifier decides,
  // and its info-dictionary flag must be a number that reads true; finding none returns false.
  for (fs::directory_iterator it(hv::Paths::applications(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".app") continue;
    const hv::Bundle application(it->path().string());
    if (application.bundleIdentifier() != kBundleIdentifier) continue;
    const hv::Value& sca = application.objectForInfoDictionaryKey("AcroSCA");
    return sca.isNumber() && sca.boolValue();
  }
  return false;
}

void HVAcrobatDocuments::acrobatOpenDefaultFolderScript() {
  const std::optional<std::string>& formId = channel_->formIdentifier();
  if (!formId) return;
  // The page's identifier names one folder inside the working folder, nothing beside it.
  if (!hv::files::isPlainFileName(*formId)) {
    HVLOG_ERROR("The form identifier is no folder name: the last folder is left as it is");
    return;
  }
  // The target is the working folder plus the identifier, with no trailing slash.
  target_ = workingFolder() + *formId;
  // Typed preference reads and writes instead of a shell line with the folder pasted in.
  hv::UserDefaults preferences(kBundleIdentifier);
  // The earlier value is kept only when one was read; otherwise restoring removes the key.
  if (std::optional<std::string> value = preferences.stringForKey(kLastFolderKey)) {
    existingValue_ = value;
    HVLOG_DEBUG("value read successfully from the plist: {}", *value);
  } else {
    HVLOG_DEBUG("Failed to get the value from the applescript");
  }
  if (!preferences.setString(kLastFolderKey, target_)) {
    HVLOG_DEBUG("failed to write value in the plist: '{}'", preferences.path());
    return;
  }
  // Set only after a successful write, so a failed write leaves nothing to restore.
  restoreValue_ = true;
  if (auto page = HVServicePage::current()) page->setRestoreValue(true);  // put back at exit
  HVLOG_DEBUG("value updated in the plist");
  // The watch is made once; later calls only rewrite the preference.
  if (presenter_) return;
  const std::string plist = preferences.path();
  hv::Result<std::shared_ptr<hv::FolderWatch>> watch = hv::FolderWatch::start(
      fs::path(plist).parent_path().string(), hv::RunLoop::main(), [this, plist](const std::string& item) {
        if (item == plist) presentedItemDidChange();
      });
  if (watch.ok()) presenter_ = *watch;
}

void HVAcrobatDocuments::presentedItemDidChange() {
  hv::UserDefaults preferences(kBundleIdentifier);
  std::optional<std::string> value = preferences.stringForKey(kLastFolderKey);
  // A missing value, or one already equal to the target, ends here, so this object's own write
  // does not set off another rewrite.
  if (!value || *value == target_) return;
  hv::SystemLog::log("Value for key 'NSNavLastRootDirectory' changed to: {}", *value);
  acrobatOpenDefaultFolderScript();
}

void HVAcrobatDocuments::restoreAcrobatOpenDefaultFolderScript() {
  if (!restoreValue_) return;
  if (presenter_) presenter_->stop();
  presenter_.reset();
  hv::UserDefaults preferences(kBundleIdentifier);
  // The earlier value is written back when there was one; otherwise the key is removed.
  if (existingValue_) {
    if (preferences.setString(kLastFolderKey, *existingValue_))
      HVLOG_DEBUG("value restored in the plist");
    else
      HVLOG_DEBUG("failed to restore value in the plist: '{}'", preferences.path());
    return;
  }
  hv::SystemLog::write(preferences.removeObject(kLastFolderKey) ? "Key and value removed from the plist."
                                                                : "Error writing the updated plist.");
}
