// A response that reads a file on its own queue and hands each piece to the
// connection when it is ready (responseHasAvailableData).
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hv/dispatch.h"
#include "servers/HTTPResponse.h"

class HTTPConnection;

class HTTPAsyncFileResponse : public HTTPResponse {
 public:
  static std::shared_ptr<HTTPAsyncFileResponse> create(const std::optional<std::string>& filePath,
                                                       std::weak_ptr<HTTPConnection> connection);
  HTTPAsyncFileResponse(std::string filePath, uint64_t fileLength, std::weak_ptr<HTTPConnection> connection);
  ~HTTPAsyncFileResponse() override;

  uint64_t contentLength() override { return fileLength_; }
  uint64_t offset() override;
  void setOffset(uint64_t offset) override;
  hv::Data readDataOfLength(uint64_t length) override;
  bool isDone() override;
  bool isAsynchronous() override { return true; }
  void connectionDidClose() override;
  const std::string& filePath() const { return filePath_; }

 protected:
  // Runs on the read queue, with mutex_ held, with the bytes read so far in
  // readBuffer_[0, readBufferOffset_).
  virtual void processReadBuffer();
  // Hands a piece to the connection (read queue, mutex_ held); the connection is told once
  // the lock is let go.
  void setReadyPiece(hv::Data piece);
  void resumeReadSource();

  std::weak_ptr<HTTPConnection> connection_;
  std::string filePath_;
  uint64_t fileLength_;
  uint64_t fileOffset_ = 0;  // bytes handed to the connection
  uint64_t readOffset_ = 0;  // bytes read from the file
  std::atomic<bool> aborted_{false};  // set on the read queue, read on the connection's
  std::optional<hv::Data> data_;  // the piece ready for the connection
  std::FILE* file_ = nullptr;
  std::vector<uint8_t> readBuffer_;
  uint64_t readBufferOffset_ = 0;
  uint64_t readRequestLength_ = 0;
  std::shared_ptr<hv::DispatchQueue> readQueue_;
  bool readSourceSuspended_ = true;
  bool readSourceCancelled_ = false;
  // Guards data_ and the offsets (fileOffset_, readOffset_, readBufferOffset_) across the
  // two queues.
  std::mutex mutex_;
  bool pieceWaiting_ = false;  // read queue only

 private:
  bool openFileAndSetupReadSource();
  void onReadSourceEvent();
  void abort();
  void pauseReadSource();
  void cancelReadSource();
};
