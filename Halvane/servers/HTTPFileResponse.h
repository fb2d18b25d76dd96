// A response that reads a file synchronously, piece by piece, as the connection asks.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "servers/HTTPResponse.h"

class HTTPConnection;

class HTTPFileResponse : public HTTPResponse {
 public:
  // Null when the path is missing or the file's attributes cannot be read.
  static std::shared_ptr<HTTPFileResponse> create(const std::optional<std::string>& filePath,
                                                  std::weak_ptr<HTTPConnection> connection);
  HTTPFileResponse(std::string resolvedPath, uint64_t fileLength, std::weak_ptr<HTTPConnection> connection);
  ~HTTPFileResponse() override;

  uint64_t contentLength() override { return fileLength_; }
  uint64_t offset() override { return fileOffset_; }
  void setOffset(uint64_t offset) override;
  hv::Data readDataOfLength(uint64_t length) override;
  bool isDone() override { return fileOffset_ == fileLength_; }
  const std::string& filePath() const { return filePath_; }

 protected:
  void abort();
  bool openFile();
  bool openFileIfNeeded();

  std::weak_ptr<HTTPConnection> connection_;
  std::string filePath_;
  uint64_t fileLength_;
  uint64_t fileOffset_ = 0;
  bool aborted_ = false;
  std::FILE* file_ = nullptr;
  std::vector<uint8_t> buffer_;
};
