// A response that reads a file on its own queue and hands each piece to the
// connection when it is ready (responseHasAvailableData).
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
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
  // Runs on the read queue with the bytes read so far in readBuffer_[0, readBufferOffset_).
  virtual void processReadBuffer();
  // Hands a piece to the connection (read queue), with what is left in the read buffer after
  // it: both change in one step, so that isDone() never sees the buffer empty before the
  // piece is waiting. The connection is told once the lock is let go.
  void setReadyPiece(hv::Data piece, uint64_t bufferLeft = 0);
  // Keeps this many bytes of the read buffer without handing a piece over (read queue).
  void setReadBufferOffset(uint64_t offset);
  void resumeReadSource();

  std::shared_ptr<HTTPConnection> connection();  // nullptr once it has closed

  std::weak_ptr<HTTPConnection> connection_;  // under mutex_
  std::string filePath_;
  uint64_t fileLength_;
  // The offsets and the waiting piece are guarded by mutex_: the read queue changes them
  // while the connection's queue asks offset() and isDone(). readBuffer_ is the read queue's.
  uint64_t fileOffset_ = 0;           // bytes handed to the connection
  uint64_t readOffset_ = 0;           // bytes read from the file
  std::atomic<bool> aborted_{false};  // set on either queue
  std::optional<hv::Data> data_;      // the piece ready for the connection
  std::FILE* file_ = nullptr;
  std::vector<uint8_t> readBuffer_;
  uint64_t readBufferOffset_ = 0;
  uint64_t readRequestLength_ = 0;
  std::shared_ptr<hv::DispatchQueue> readQueue_;
  bool readSourceSuspended_ = true;
  bool readSourceCancelled_ = false;
  std::mutex mutex_;

 private:
  bool openFileAndSetupReadSource();
  void onReadSourceEvent();
  void abort();
  void onReadQueue(std::function<void(HTTPAsyncFileResponse&)> work);
  void pauseReadSource();
  void cancelReadSource();
};
