// Where things live. The user's folders come from $HOME (read on every call, so a
// test's temporary home is honoured at once). Folders outside the home that the
// system names ("/Users/Shared/ORN", "/Volumes/PristineDrive", "/Applications")
// live under one system root.
//
// The system root: this Linux build never writes into the host's real "/"
// (there is no "/Users" or "/Volumes" to speak of, and the host must not be
// changed). The root is, in order: the one given to setSystemRoot, else
// $HV_SYSTEM_ROOT, else "$HOME/.halvane-system". A root of "/" can be set
// explicitly for a machine where that is what is wanted.
#pragma once

#include <string>
#include <string_view>

namespace hv {

class Paths {
 public:
  // $HOME, else the password database's home of the current user, else "/".
  static std::string home();
  static std::string library();             // ~/Library
  static std::string applicationSupport();  // ~/Library/Application Support
  static std::string logs();                // ~/Library/Logs
  static std::string preferences();         // ~/Library/Preferences
  static std::string launchAgents();        // ~/Library/LaunchAgents
  static std::string caches();              // ~/Library/Caches
  static std::string applications();        // ~/Applications
  static std::string desktop();             // ~/Desktop
  static std::string documents();           // ~/Documents
  static std::string downloads();           // ~/Downloads
  // $TMPDIR, else /tmp (no trailing slash).
  static std::string temporary();

  // "~" and "~/..." become the home; "~user" forms and other paths stay as they are.
  static std::string expandTilde(std::string_view path);

  static std::string systemRoot();
  // An empty root goes back to the default.
  static void setSystemRoot(std::string root);
  // A system-wide absolute path (such as "/Users/Shared/ORN") under the system root.
  static std::string system(std::string_view absolutePath);
  static std::string usersShared();         // <root>/Users/Shared
  static std::string volumes();             // <root>/Volumes
  static std::string systemApplications();  // <root>/Applications
  static std::string systemLibrary();       // <root>/Library

  // Joins two path pieces with exactly one "/" between them.
  static std::string join(std::string_view base, std::string_view component);
};

}  // namespace hv
