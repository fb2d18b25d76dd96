/*
 * Keeps a process-wide crash reporter whose settings and recorded reports live in a mutex-guarded
 * Impl. sendException builds a report stamped with the shared clock's time and a copy of the
 * reporter's shared custom data. It appends the report as one JSON line to a per-program log file
 * and keeps it in memory for reports(). The shared instance is created on first use and can be
 * replaced; replaced instances are kept alive.
 */
#include "hv/crash_reporter.h"

#include <errno.h>

#include <mutex>

#include "hv/clock.h"
#include "hv/files.h"
#include "hv/paths.h"

namespace hv {
namespace {

std::mutex& crashReporterMutex() {
  static std::mutex m;
  return m;
}
// Holds the shared reporter; it is read and written only under crashReporterMutex.
std::shared_ptr<CrashReporter>& crashReporterSlot() {
  static std::shared_ptr<CrashReporter> slot;
  return slot;
}

Value tagsValue(const std::vector<std::string>& tags) {
  Array a;
  for (const auto& t : tags) a.emplace_back(t);
  return Value(std::move(a));
}

}  // namespace

struct CrashReporter::Impl {
  mutable std::mutex mutex;
  bool hasKey = false;
  std::string endpoint;
  bool enabled = false;
  Dictionary customData;
  std::vector<Report> reports;
};

CrashReporter::CrashReporter() : impl_(std::make_unique<Impl>()) {}
CrashReporter::~CrashReporter() = default;

// Creates a default reporter on first use. The returned reference outlives a later setShared
// because setShared keeps the old instance in its retired list.
CrashReporter& CrashReporter::shared() {
  std::lock_guard<std::mutex> lock(crashReporterMutex());
  if (!crashReporterSlot()) crashReporterSlot() = std::make_shared<CrashReporter>();
  return *crashReporterSlot();
}

void CrashReporter::setShared(std::shared_ptr<CrashReporter> reporter) {
  std::lock_guard<std::mutex> lock(crashReporterMutex());
  // Callers may still hold a reference to the old client.
  static std::vector<std::shared_ptr<CrashReporter>> retired;
  if (crashReporterSlot()) retired.push_back(crashReporterSlot());
  // A null argument installs a fresh default reporter, so the slot is never empty after this call.
  crashReporterSlot() = reporter ? std::move(reporter) : std::make_shared<CrashReporter>();
}

CrashReporter& CrashReporter::sharedWithApiKey(std::string apiKey) {
  CrashReporter& reporter = shared();
  reporter.setApiKey(std::move(apiKey));
  return reporter;
}

void CrashReporter::setApiKey(std::string apiKey) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Only whether a key was given is kept: the key is a secret.
  impl_->hasKey = !apiKey.empty();
}

bool CrashReporter::hasApiKey() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->hasKey;
}

void CrashReporter::setCrashReportingApiEndpoint(std::string endpoint) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->endpoint = std::move(endpoint);
}

std::string CrashReporter::crashReportingApiEndpoint() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->endpoint;
}

void CrashReporter::enableCrashReporting() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->enabled = true;
}

bool CrashReporter::isCrashReportingEnabled() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->enabled;
}

void CrashReporter::setCustomData(Dictionary data) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->customData = std::move(data);
}

Dictionary CrashReporter::customData() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->customData;
}

std::string CrashReporter::reportFilePath() {
  // program_invocation_short_name (GNU) is the base name the program was started with, so each
  // program writes its own file under logs/CrashReports.
  return Paths::join(Paths::join(Paths::logs(), "CrashReports"), std::string(program_invocation_short_name) + ".log");
}

void CrashReporter::sendException(const std::string& name, const std::string& reason,
                                  const std::vector<std::string>& tags, const Dictionary& customData) {
  Report report;
  report.name = name;
  report.reason = reason;
  report.tags = tags;
  report.customData = customData;
  report.time = Clock::shared().now();
  // The lock is held through the file write, so concurrent calls on one reporter neither
  // interleave their lines nor disagree on order between the file and reports().
  std::lock_guard<std::mutex> lock(impl_->mutex);
  report.sharedCustomData = impl_->customData;

  Dictionary line{{"time", Value(Date{report.time})}, {"name", Value(name)},
                  {"reason", Value(reason)},          {"tags", tagsValue(tags)},
                  {"customData", Value(customData)},  {"sharedCustomData", Value(report.sharedCustomData)}};
  std::string path = reportFilePath();
  // The folder is everything before the last slash of the file path.
  std::string folder = path.substr(0, path.rfind('/'));
  // If the folder cannot be created, the file write is skipped, but the report is still kept in
  // memory below.
  if (files::createDirectory(folder, 0700, true)) {
    // Reports hold session identity: private to the user.
    (void)files::appendToFile(path, Value(std::move(line)).toJSON() + "\n", 0600);
  }
  impl_->reports.push_back(std::move(report));
}

std::vector<CrashReporter::Report> CrashReporter::reports() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->reports;
}

void CrashReporter::clearReports() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->reports.clear();
}

}  // namespace hv
