// Small page services: the process-wide table of shared values (SetValue, GetValue),
// plain text files in the machine's shared folder (Store, Retrieve, deleteFile) and the
// test-complete log (LogTestComplete). Names given by the page stay inside the shared
// folder; failures are logged and answered with false or "" only.
#pragma once

#include <optional>
#include <string>

class HVSharedValuesService {
 public:
  // Stored texts are cut to this many UTF-16 units (never inside a character).
  static constexpr size_t kStoredTextLimit = 5120;

  // ---- shared values (one table for the whole process) --------------------------------
  static void setKeyValue(const std::string& key, const std::string& value);
  static std::optional<std::string> getKeyValue(const std::string& key);
  // Tests: forgets the table.
  static void resetSharedValues();

  // ---- files in the shared folder ----------------------------------------------------------
  // The shared folder, "/Users/Shared/ORN" under the system root.
  static std::string sharedFolder();
  static bool store(const std::string& fileName, const std::string& fileContent);
  static std::string retrieve(const std::string& fileName);
  static void deleteFile(const std::string& fileName);
  static void logTestComplete(const std::string& text);
  // The settings' test-complete log, else "~/library/Caches/ORN/ORNTestComplete.log".
  static std::string testCompleteLogPath();

  // The first `limit` UTF-16 units of a UTF-8 text, ending on a whole character.
  static std::string prefixInUTF16Units(const std::string& text, size_t limit);
};
