/*
 * Deletes screenshots, screen recordings and zip archives that appear in the screen-capture folder
 * or on the Desktop after watching starts. startWatching stamps startDate_, and deleteSnapshots
 * does nothing without that stamp. A repeating one-second timer and one folder watch per swept
 * folder both call deleteSnapshots, and it removes only regular files created after the stamp.
 * stopWatching tears down the timer and watches, sweeps once more while the stamp is still set,
 * and then clears the stamp so that later calls do nothing.
 */
#include "lockdown/HVSnapshotManager.h"

#include <algorithm>

#include "core/MLog.h"
#include "hv/clock.h"
#include "hv/files.h"
#include "hv/folder_watch.h"
#include "hv/paths.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "hv/user_defaults.h"

namespace {

constexpr const char* kScreenCaptureDomain = "com.apple.screencapture";

std::string extensionOf(const std::string& name) {
  size_t dot = name.find_last_of('.');
  // Lower-cased text after the last dot: "Shot.PNG" gives "png"; ".hidden" (dot at 0) and "name."
  // both give an empty string, which matches no kind unless the screenshot type is empty.
  return dot == std::string::npos || dot == 0 ? std::string() : hv::lowered(name.substr(dot + 1));
}

}  // namespace

HVSnapshotManager::~HVSnapshotManager() {
  if (deleteTimer_) deleteTimer_->invalidate();
}

void HVSnapshotManager::startWatching() {
  startDate_ = hv::Clock::shared().now();
  if (deleteTimer_) deleteTimer_->invalidate();
  // The lambda captures this, which is why both the destructor and a repeated start invalidate the
  // old timer before it is replaced.
  deleteTimer_ = hv::RunLoop::current().scheduleTimer(1.0, true, [this](hv::Timer&) { deleteSnapshots(); });
  // A screenshot is gone as soon as it is written, not up to a second later.
  folderWatches_.clear();
  // A folder that cannot be watched is skipped without a log; the one-second timer still sweeps
  // it.
  for (const std::string& folder : snapshotsFolders())
    if (auto watch =
            hv::FolderWatch::start(folder, hv::RunLoop::current(), [this](const std::string&) { deleteSnapshots(); });
        watch.ok())
      folderWatches_.push_back(*watch);
}

void HVSnapshotManager::stopWatching() {
  HVLOG_INFO("In SnapshotManager stopWatching");
  if (deleteTimer_) deleteTimer_->invalidate();
  deleteTimer_.reset();
  folderWatches_.clear();
  // This last sweep must come before startDate_ is reset, since deleteSnapshots returns at once
  // without it.
  deleteSnapshots();
  startDate_.reset();
}

std::vector<std::string> HVSnapshotManager::snapshotsFolders() const {
  std::vector<std::string> folders;
  hv::UserDefaults preferences(kScreenCaptureDomain);
  // An unset or empty "location" adds no folder, leaving the Desktop as the only one.
  if (std::optional<std::string> location = preferences.stringForKey("location"); location && !location->empty())
    folders.push_back(hv::Paths::expandTilde(*location));
  folders.push_back(hv::Paths::desktop());
  return folders;
}

std::string HVSnapshotManager::snapshotsFileExtension() const {
  std::optional<std::string> type = hv::UserDefaults(kScreenCaptureDomain).stringForKey("type");
  // A preference of "jpg" gives "jpg"; an unset or empty preference gives "png".
  return type && !type->empty() ? *type : "png";
}

void HVSnapshotManager::deleteSnapshots() {
  if (!startDate_) return;
  // Lowered once per sweep so that a preference of "PNG" matches the lowered extensions from
  // extensionOf.
  const std::string screenshotExtension = hv::lowered(snapshotsFileExtension());
  for (const std::string& folder : snapshotsFolders()) {
    // A folder that is not there holds nothing to remove (a home without a Desktop).
    if (!hv::files::exists(folder)) continue;
    hv::Result<std::vector<std::string>> entries = hv::files::listDirectory(folder);
    if (!entries.ok()) {
      HVLOG_ERROR("Error reading contents of directory '{}': {}", folder, entries.error().description);
      continue;
    }
    for (const std::string& name : *entries) {
      std::string extension = extensionOf(name);
      enum class Kind { None, Screenshot, Video, Zip } kind = Kind::None;
      // The screenshot type is checked first, so if it were "zip" every zip file would be logged
      // as a screenshot; only .mov files whose names contain "Screen Recording" count as videos.
      if (extension == screenshotExtension)
        kind = Kind::Screenshot;
      else if (extension == "mov" && name.find("Screen Recording") != std::string::npos)
        kind = Kind::Video;
      else if (extension == "zip")
        kind = Kind::Zip;
      if (kind == Kind::None) continue;
      std::string path = folder + "/" + name;
      // Only regular files: a link or a folder of that name is left alone.
      hv::Result<hv::files::FileAttributes> attributes = hv::files::attributes(path);
      if (!attributes.ok() || attributes->type != hv::files::FileType::Regular) continue;
      // Strictly after the start: a file whose creation date equals startDate_, or is older, is
      // kept.
      if (!(*startDate_ < attributes->creationDate)) continue;
      if (kind == Kind::Screenshot)
        HVLOG_INFO("deleting screenshot '{}' because it was created after Halvane started up", name);
      if (kind == Kind::Video) HVLOG_INFO("deleting video '{}' ", name);
      if (kind == Kind::Zip) HVLOG_INFO("deleting zip '{}' because it was created after Halvane started up", name);
      (void)hv::files::remove(path);
    }
  }
}
