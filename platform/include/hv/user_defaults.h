// User defaults and preference domains. Each domain is a property-list file,
// $HOME/Library/Preferences/<domain>.plist, read again whenever it changed on disk
// (another process may write it) and written whole, atomically, on every change,
// so two processes see the same values.
//
// Lookups see the persisted values first, then the registered defaults: a layer
// kept in memory only, shared by every UserDefaults object of the domain in the process.
//
// An unreadable or corrupt file reads as empty. A domain name that could leave the
// preferences folder (empty, ".", "..", or containing "/") reads as empty and cannot
// be written. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hv/value.h"

namespace hv {

class UserDefaults {
 public:
  // The defaults of the main program's domain (see setStandardDomain). The
  // reference stays valid; after setStandardDomain it answers for the new domain.
  static UserDefaults& standard();
  // The main program's bundle identifier; "com.orn.halvane" until set.
  static void setStandardDomain(std::string name);
  static std::string standardDomain();

  explicit UserDefaults(std::string domainName);
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  std::string domain() const;
  // $HOME/Library/Preferences/<domain>.plist (empty for an invalid domain name).
  std::string path() const;

  // Null when absent.
  Value objectForKey(std::string_view key) const;
  // A string, or a number's description; nullopt for anything else.
  std::optional<std::string> stringForKey(std::string_view key) const;
  // The Foundation coercions of the value (0 / false / 0.0 when absent).
  int64_t integerForKey(std::string_view key) const;
  bool boolForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  std::optional<Dictionary> dictionaryForKey(std::string_view key) const;
  std::optional<Array> arrayForKey(std::string_view key) const;

  // Writes the domain file; a null value removes the key. False when the file
  // could not be written (the value is kept in memory and written on the next
  // change or synchronize()).
  bool setObject(std::string_view key, Value value);
  bool setInteger(std::string_view key, int64_t value) { return setObject(key, Value(static_cast<long long>(value))); }
  bool setBool(std::string_view key, bool value) { return setObject(key, Value(value)); }
  bool setDouble(std::string_view key, double value) { return setObject(key, Value(value)); }
  bool setString(std::string_view key, std::string value) { return setObject(key, Value(std::move(value))); }
  bool removeObject(std::string_view key);

  // The registered layer below the persisted values (merged into what is there).
  void registerDefaults(const Dictionary& defaults);
  Dictionary registeredDefaults() const;

  // The persisted values as a whole.
  Dictionary persistentDomain() const;
  bool setPersistentDomain(const Dictionary& values);
  // Deletes the domain file.
  bool removePersistentDomain();
  // Registered and persisted values merged (persisted win).
  Dictionary dictionaryRepresentation() const;

  // Writes a change that could not be written before, and reads the file again
  // if it changed. False when a pending write still fails.
  bool synchronize();

 private:
  struct State;
  std::unique_ptr<State> state_;
  mutable std::mutex mutex_;
};

// The property-list file the desktop keeps a domain in: <domain>.plist in the preferences
// folder, with `currentHost` ByHost/<domain>.<hardware UUID>.plist. "NSGlobalDomain" is
// ".GlobalPreferences" and a trailing ".plist" is dropped; "" when the name could leave the
// folder.
std::string preferenceFilePath(const std::string& domain, bool currentHost = false);

}  // namespace hv
