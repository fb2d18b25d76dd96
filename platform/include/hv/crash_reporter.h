// A stand-in for the crash-reporting service's client. Nothing leaves the machine:
// reports are appended as JSON lines to "~/Library/Logs/CrashReports/<process>.log"
// and kept in memory for tests. The API key is held only to answer hasApiKey(); it
// is never written or logged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hv/value.h"

namespace hv {

class CrashReporter {
 public:
  struct Report {
    std::string name;
    std::string reason;
    std::vector<std::string> tags;
    Dictionary customData;        // the call's own data
    Dictionary sharedCustomData;  // what setCustomData had set
    double time = 0;              // seconds since 1970 (clock time)
  };

  // The shared client (created on first use; tests may replace it).
  static CrashReporter& shared();
  static void setShared(std::shared_ptr<CrashReporter> reporter);  // nullptr: a fresh one

  // Creates/configures the shared client with a key, as the service's client does.
  static CrashReporter& sharedWithApiKey(std::string apiKey);

  void setApiKey(std::string apiKey);
  bool hasApiKey() const;
  void setCrashReportingApiEndpoint(std::string endpoint);
  std::string crashReportingApiEndpoint() const;
  void enableCrashReporting();
  bool isCrashReportingEnabled() const;
  // Data attached to every later report.
  void setCustomData(Dictionary data);
  Dictionary customData() const;

  // Records an exception report.
  void sendException(const std::string& name, const std::string& reason, const std::vector<std::string>& tags = {},
                     const Dictionary& customData = {});

  // "~/Library/Logs/CrashReports/<process>.log" for the current home.
  static std::string reportFilePath();
  std::vector<Report> reports() const;
  void clearReports();

  CrashReporter();
  ~CrashReporter();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hv
