// Application bundles: Name.app/Contents/{Info.plist, MacOS/<executable>, Resources/...}.
// The main bundle is found from the running executable's own path, so every
// program finds its resources relative to itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/value.h"

namespace hv {

class Bundle {
 public:
  // The bundle at `bundlePath` (its Info.plist is read at once; a missing or bad
  // Info.plist gives an empty info dictionary).
  explicit Bundle(std::string bundlePath);

  // The running program's bundle: for .../Name.app/Contents/MacOS/<exe> it is
  // .../Name.app; for an executable outside a bundle, the executable's folder.
  // A path set with setMainBundlePath wins (tests).
  static Bundle& main();
  // Replaces the main bundle (an empty path goes back to the executable's bundle).
  // Not thread-safe against concurrent main(): call it in test set-up.
  static void setMainBundlePath(std::string path);
  // The path of the running executable (/proc/self/exe).
  static std::string currentExecutablePath();
  // The bundle path main() derives from an executable path.
  static std::string bundlePathForExecutable(const std::string& executablePath);

  const std::string& bundlePath() const { return path_; }
  // "<bundle>/Contents" for a .app/.bundle folder, the bundle path otherwise.
  std::string contentsPath() const;
  // Contents/Resources (the bundle folder itself for a bare folder).
  std::string resourcePath() const;
  // Contents/MacOS/<CFBundleExecutable> (or the bundle's name without extension).
  // For the main bundle outside a .app: the running executable.
  std::string executablePath() const;
  // The last path component without its extension ("Halvane" for Halvane.app).
  std::string name() const;

  // The path of "<name>.<extension>" in Resources (or in Resources/<subdirectory>),
  // nullopt when no such file or folder exists. An empty extension looks for the
  // bare name. Names with "/" or ".." are refused.
  std::optional<std::string> pathForResource(std::string_view name, std::string_view extension,
                                             std::string_view subdirectory = {}) const;
  // All resources with that extension, sorted by name.
  std::vector<std::string> pathsForResources(std::string_view extension, std::string_view subdirectory = {}) const;

  const Dictionary& infoDictionary() const { return info_; }
  // The Info.plist value, null when absent.
  const Value& objectForInfoDictionaryKey(std::string_view key) const;
  std::optional<std::string> bundleIdentifier() const;    // CFBundleIdentifier
  std::optional<std::string> shortVersionString() const;  // CFBundleShortVersionString
  std::optional<std::string> version() const;             // CFBundleVersion
  std::optional<std::string> displayName() const;         // CFBundleDisplayName, else CFBundleName

  // A localised text from Resources/<lang>.lproj/<table>.strings (language from
  // $LANG, then "en", then "Base"); `fallback` (or the key when empty) when the key
  // is not found. Strings files are read in the "key" = "value"; format or as a
  // property list.
  std::string localizedString(std::string_view key, std::string_view fallback = {},
                              std::string_view table = "Localizable") const;

  // Reads Info.plist again (tests that change it on disk).
  void reload();

 private:
  std::string path_;
  Dictionary info_;
};

}  // namespace hv
