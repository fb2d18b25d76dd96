// Formats the lines of the rolling log files:
// "<letter> <yyyy-MM-dd HH:mm:ss.SSS> | <file> : <function> : <line> - <message>".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hv/rolling_file_logger.h"

class LogDateFormatter;

class MyCustomFormatter : public hv::LogFormatter {
 public:
  MyCustomFormatter();
  ~MyCustomFormatter() override;

  std::string formatLogMessage(const hv::LogMessage& message) override;
  void appendLogMessage(const hv::LogMessage& message, std::string& out) override;
  void didAddToLogger() override { atomicLoggerCounter_.fetch_add(1); }
  void willRemoveFromLogger() override { atomicLoggerCounter_.fetch_sub(1); }
  // "yyyy-MM-dd HH:mm:ss.SSS" in the local time zone.
  std::string stringFromDate(double secondsSince1970);

  int32_t atomicLoggerCounter() const { return atomicLoggerCounter_.load(); }

 private:
  LogDateFormatter& dateFormatter();

  std::atomic<int32_t> atomicLoggerCounter_{0};
  std::once_flag formatterOnce_;
  std::unique_ptr<LogDateFormatter> threadUnsafeDateFormatter_;
};
