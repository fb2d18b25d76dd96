// The network cache drive of the data files: whether it is there, and whether a folder on
// it takes the file operations the exam's data files need.
#include <array>

#include "core/MLog.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "services/HVDataFileService.h"
#include "services/HVPageSession.h"
#include "services/HVSystemPageServices.h"

namespace {

// The desktop keeps "hidden" in the Finder information: the invisible bit of its flags.
constexpr const char* kFinderInfo = "com.apple.FinderInfo";
constexpr uint8_t kInvisibleFlag = 0x40;  // high byte of the Finder flags (offset 8)

bool setHidden(const std::string& path, bool hidden) {
  hv::Data info(32, 0);
  if (hv::Result<hv::Data> old = hv::files::getXattr(path, kFinderInfo); old && old->size() == 32) info = *old;
  info[8] = static_cast<uint8_t>(hidden ? (info[8] | kInvisibleFlag) : (info[8] & ~kInvisibleFlag));
  return hv::files::setXattr(path, kFinderInfo, info).ok();
}

}  // namespace

bool HVSystemPageServices::isSecure() { return true; }

bool HVSystemPageServices::isNetworkCache() { return HVDataFileService::refreshNetworkCacheRoot(session_.dataFiles); }

bool HVSystemPageServices::isNetworkPath() { return isNetworkCache(); }

std::optional<std::string> HVSystemPageServices::doNetworkDiag() {
  if (!isNetworkCache()) return std::nullopt;
  return doNetworkDiagnostics(session_.dataFiles.networkCacheRoot);
}

std::string HVSystemPageServices::doNetworkDiagnostics(const std::string& folder) {
  const std::string sampleFolder = hv::Paths::join(folder, "sampleFolder");
  const std::string sampleFile = hv::Paths::join(sampleFolder, "sampleFile.txt");

  std::array<bool, 5> results{};
  results[0] = !folder.empty() && hv::files::createDirectory(sampleFolder, 0755, true).ok();
  if (results[0]) {
    results[1] = hv::files::writeFile(sampleFile, std::string_view(), {.mode = 0644, .atomic = false}).ok();
    if (results[1]) {
      results[2] = setHidden(sampleFile, true);
      if (results[2]) (void)setHidden(sampleFile, false);  // set back; not reported
      results[3] = hv::files::remove(sampleFile).ok();
    }
    results[4] = hv::files::remove(sampleFolder).ok();
  }

  static const std::array<std::pair<const char*, const char*>, 5> steps{{{"ND01", "Create Folder"},
                                                                         {"ND02", "Create File"},
                                                                         {"ND03", "Set File Attribute"},
                                                                         {"ND04", "Delete File"},
                                                                         {"ND05", "Delete Folder"}}};
  hv::Array data;
  for (size_t i = 0; i < steps.size(); ++i)
    data.push_back(hv::Dictionary{{"Id", steps[i].first}, {"Desc", steps[i].second}, {"Result", results[i]}});
  return hv::Value(hv::Dictionary{{"data", std::move(data)}}).toJSON();
}
