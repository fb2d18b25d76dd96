/* What the lean WebSocket clients of the benchmarks share: blocking loopback I/O, the
 * upgrade, masked client frames and reading server frames. Errors print one JSON line
 * {"error": ...} and end the program. */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* A fixed, non-zero mask: the server really unmasks every byte it reads. */
static const uint8_t kWsMask[4] = {0x5a, 0xc3, 0x17, 0xe9};

static inline double wsNowMicros(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

static inline void wsFail(const char* what) {
  printf("{\"error\":\"%s\"}\n", what);
  fflush(stdout);
  exit(1);
}

static inline void wsWriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) wsFail("write");
    p += w;
    n -= (size_t)w;
  }
}

/* Answers 0 when the peer closed before `n` bytes came. */
static inline int wsReadAllOrEnd(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return 0;
    p += r;
    n -= (size_t)r;
  }
  return 1;
}

static inline void wsReadAll(int fd, uint8_t* p, size_t n) {
  if (!wsReadAllOrEnd(fd, p, n)) wsFail("read");
}

/* A connected loopback socket to `port` that has sent the upgrade (with `extraHeaders`,
 * each ending in CRLF) and read the 101 head; the head goes to `reply` when given. */
static inline int wsConnect(int port, const char* extraHeaders, char* reply, size_t replySize) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) wsFail("connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char request[512];
  int n = snprintf(request, sizeof request,
                   "GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n%s\r\n",
                   port, extraHeaders ? extraHeaders : "");
  wsWriteAll(fd, (const uint8_t*)request, (size_t)n);
  /* The answer's head, byte by byte up to the blank line: nothing follows it yet. */
  char head[1024];
  size_t got = 0;
  while (got < 4 || memcmp(head + got - 4, "\r\n\r\n", 4) != 0) {
    if (got + 1 >= sizeof head) wsFail("long handshake");
    wsReadAll(fd, (uint8_t*)head + got, 1);
    ++got;
  }
  head[got] = 0;
  if (strncmp(head, "HTTP/1.1 101", 12) != 0) wsFail("no upgrade");
  if (reply) snprintf(reply, replySize, "%s", head);
  return fd;
}

/* One masked client frame; `first` is its first byte (FIN, RSV1 and opcode). Answers the
 * frame's length; `frame` needs room for `size` + 14 bytes. */
static inline size_t wsMakeFrame(uint8_t first, uint8_t* frame, const uint8_t* payload, size_t size) {
  size_t h = 0;
  frame[h++] = first;
  if (size < 126) {
    frame[h++] = (uint8_t)(0x80 | size);
  } else if (size < 65536) {
    frame[h++] = 0x80 | 126;
    frame[h++] = (uint8_t)(size >> 8);
    frame[h++] = (uint8_t)size;
  } else {
    frame[h++] = 0x80 | 127;
    for (int i = 7; i >= 0; --i) frame[h++] = (uint8_t)((uint64_t)size >> (8 * i));
  }
  memcpy(frame + h, kWsMask, 4);
  h += 4;
  for (size_t i = 0; i < size; ++i) frame[h + i] = payload[i] ^ kWsMask[i % 4];
  return h + size;
}

/* Reads one server frame's head: answers its first byte and sets `length`; 0 when the peer
 * closed first. */
static inline int wsReadHead(int fd, uint64_t* length) {
  uint8_t head[10];
  if (!wsReadAllOrEnd(fd, head, 2)) return 0;
  *length = head[1] & 0x7f;
  if (*length == 126) {
    wsReadAll(fd, head + 2, 2);
    *length = ((uint64_t)head[2] << 8) | head[3];
  } else if (*length == 127) {
    wsReadAll(fd, head + 2, 8);
    *length = 0;
    for (int i = 0; i < 8; ++i) *length = (*length << 8) | head[2 + i];
  }
  return head[0];
}

/* Reads one binary echo and checks that it is `expected`, byte for byte. */
static inline void wsReadEcho(int fd, uint8_t* buffer, const uint8_t* expected, size_t size) {
  uint64_t length = 0;
  const int first = wsReadHead(fd, &length);
  if ((first & 0x0f) != 2 || length != size) wsFail("bad echo");
  wsReadAll(fd, buffer, size);
  if (memcmp(buffer, expected, size) != 0) wsFail("echo differs from the message");
}

/* Reads server frames through a buffer: one recv takes every echo that has come, where
 * reading each frame's head and body apart costs three system calls an echo, enough to
 * make the client, not the server, what a benchmark measures. */
typedef struct {
  int fd;
  size_t start, end, capacity;
  uint8_t* bytes;
} WsReader;

static inline void wsReaderInit(WsReader* reader, int fd, size_t capacity) {
  reader->fd = fd;
  reader->start = reader->end = 0;
  reader->capacity = capacity;
  reader->bytes = malloc(capacity);
}

/* Makes at least `n` bytes available (n <= capacity), reading what the socket has. */
static inline void wsReaderNeed(WsReader* reader, size_t n) {
  if (reader->end - reader->start >= n) return;
  if (reader->start > 0) {
    memmove(reader->bytes, reader->bytes + reader->start, reader->end - reader->start);
    reader->end -= reader->start;
    reader->start = 0;
  }
  while (reader->end < n) {
    ssize_t r = recv(reader->fd, reader->bytes + reader->end, reader->capacity - reader->end, 0);
    if (r <= 0) wsFail("read");
    reader->end += (size_t)r;
  }
}

/* Reads one binary echo of `size` bytes (size + 10 <= capacity) and checks that it is
 * `expected`, byte for byte. */
static inline void wsReaderEcho(WsReader* reader, const uint8_t* expected, size_t size) {
  wsReaderNeed(reader, 2);
  const uint8_t* p = reader->bytes + reader->start;
  size_t length = p[1] & 0x7f, head = 2;
  if (length == 126) {
    wsReaderNeed(reader, 4);
    p = reader->bytes + reader->start;
    length = ((size_t)p[2] << 8) | p[3];
    head = 4;
  } else if (length == 127) {
    wsReaderNeed(reader, 10);
    p = reader->bytes + reader->start;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
    head = 10;
  }
  if ((p[0] & 0x0f) != 2 || length != size) wsFail("bad echo");
  wsReaderNeed(reader, head + size);
  p = reader->bytes + reader->start;
  if (memcmp(p + head, expected, size) != 0) wsFail("echo differs from the message");
  reader->start += head + size;
}
