// The session's identity values as the page reads and sets them: the GUID attribute of
// the application bundle, the result identifier, institution, candidate, language and
// program (passed on to the settings store and the service client), the configuration's
// messages, custom message texts, and page tokens (at most ten per page object).
// One object per page object.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "hv/value.h"

class HVPageIdentity {
 public:
  static constexpr const char* kGUIDAttribute = "com.apple.application-instance";
  static constexpr int32_t kMaxTokens = 10;

  // Clears the clipboard when a result identifier is set under delayed options.
  void setClearPasteBoard(std::function<void()> clear) { clearPasteBoard_ = std::move(clear); }

  std::optional<std::string> getGUID() const;
  void setGUID(const std::string& guid);

  // "0" while none was set.
  std::string getResultID() const { return resultId_.value_or("0"); }
  void setResultID(const std::string& resultId);
  void setResultId(const std::string& resultId) { setResultID(resultId); }
  bool setResultIdCalled() const { return setResultIdCalled_; }

  void setInstitutionId(const std::string& institution);
  void setInstitution(const std::string& institution) { setInstitutionId(institution); }
  void setInstitutionCode(const std::string& code);
  void setCandidateID(const std::string& candidate);
  std::string getCandidateID() const;
  std::string getLanguageCode() const;
  void setLanguage(const std::string& language);
  std::string getProgramID() const;
  void setProgramId(const hv::Value& program);
  void setProgram(const hv::Value& program) { setProgramId(program); }
  // Sets the program and institution code, then rebuilds the settings with the network part
  // off the main thread; `done` runs on the main loop once the new settings are in place
  // (in the call when no network was needed).
  void setConfiguration(const std::string& program, const std::string& institutionCode, std::function<void()> done);
  // Fetches the configuration off the main thread and puts its messages in the settings;
  // `done` runs on the main loop once they are in place.
  void getMessages(std::function<void()> done);
  void setLanguageTextKey(const std::string& key, const std::string& text);
  std::string customLanguageTextForKey(const std::string& key, const std::string& defaultValue) const;

  // A SHA-256 token of the page's value and the configuration's key; nothing from the
  // eleventh request of this object on.
  std::optional<std::string> getToken(const hv::Value& pageValue);
  int32_t tokenCount() const { return getTokenCount_; }

  // A string (as UTF-8) or data value as an extended attribute of a file.
  static bool setValue(const hv::Value& value, const std::string& name, const std::string& path);
  // At most 32768 bytes; nothing when absent or longer.
  static std::optional<hv::Data> getDataValueForName(const std::string& name, const std::string& path);
  // Letters and digits drawn uniformly; "" for a count of 0 or less.
  static std::string randomStringWithLength(int32_t count);

 private:
  std::optional<std::string> resultId_;
  bool setResultIdCalled_ = false;
  int32_t getTokenCount_ = 0;
  std::function<void()> clearPasteBoard_;
};
