/* A lean WebSocket echo client for the benchmarks: a Node client's own cost would hide the
 * server's. Round-trip latency one message at a time, then throughput with a window of
 * messages in flight (16, fewer for large messages); binary messages, no compression. Prints one JSON line with the
 * fields of tests/fixtures/node/ws_bench_client.js.
 *   ws_echo_client <port> <message bytes> <seconds per phase>
 * With a fragment size, it sends each message in frames of that many bytes instead, one
 * message at a time for the seconds given (at least once), and prints the round trip of a
 * whole message: {"message_s_median":..,"message_s_min":..,"messages":..}.
 *   ws_echo_client <port> <message bytes> <seconds> <fragment bytes>
 * With --one-in-flight first, only the round trips one message at a time, for the seconds
 * given: msgs_per_s is their rate, and "messages" their count.
 *   ws_echo_client --one-in-flight <port> <message bytes> <seconds>
 */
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

enum { kWindow = 16, kMaxSamples = 200000 };

static double nowMicros(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

static void fail(const char* what) {
  printf("{\"error\":\"%s\"}\n", what);
  exit(1);
}

static void writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) fail("write");
    p += w;
    n -= (size_t)w;
  }
}

static void readAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) fail("read");
    p += r;
    n -= (size_t)r;
  }
}

/* One masked binary frame (mask 0: the bytes go out as they are, which the server unmasks);
 * `first` is its first byte (FIN and opcode). */
static size_t makeFrameWith(uint8_t first, uint8_t* frame, const uint8_t* payload, size_t size) {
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
  memset(frame + h, 0, 4);
  h += 4;
  memcpy(frame + h, payload, size);
  return h + size;
}

static size_t makeFrame(uint8_t* frame, const uint8_t* payload, size_t size) {
  return makeFrameWith(0x82, frame, payload, size);
}

/* The message as frames of `fragment` bytes: the first binary, the others continuations,
 * FIN on the last. Answers the bytes written into `frames`. */
static size_t makeFragments(uint8_t* frames, const uint8_t* payload, size_t size, size_t fragment) {
  size_t at = 0, written = 0;
  do {
    const size_t n = size - at < fragment ? size - at : fragment;
    const uint8_t first = (uint8_t)((at + n == size ? 0x80 : 0x00) | (at == 0 ? 0x02 : 0x00));
    written += makeFrameWith(first, frames + written, payload + at, n);
    at += n;
  } while (at < size);
  return written;
}

/* Reads one unmasked server frame and checks its length. */
static void readEcho(int fd, uint8_t* buffer, size_t size) {
  uint8_t head[10];
  readAll(fd, head, 2);
  uint64_t length = head[1] & 0x7f;
  if (length == 126) {
    readAll(fd, head + 2, 2);
    length = ((uint64_t)head[2] << 8) | head[3];
  } else if (length == 127) {
    readAll(fd, head + 2, 8);
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | head[2 + i];
  }
  if ((head[0] & 0x0f) != 2 || length != size) fail("bad echo");
  readAll(fd, buffer, size);
}

static int compareDoubles(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  const int oneInFlight = argc > 1 && strcmp(argv[1], "--one-in-flight") == 0;
  if (oneInFlight) {
    --argc;
    ++argv;
  }
  if (argc < 4) fail("usage: ws_echo_client [--one-in-flight] <port> <bytes> <seconds>");
  const int port = atoi(argv[1]);
  const size_t size = (size_t)atol(argv[2]);
  const double seconds = atof(argv[3]);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) fail("connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  char request[256];
  int n = snprintf(request, sizeof request,
                   "GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                   port);
  writeAll(fd, (const uint8_t*)request, (size_t)n);
  /* The answer's head, byte by byte up to the blank line: nothing follows it yet. */
  char reply[1024];
  size_t got = 0;
  while (got < 4 || memcmp(reply + got - 4, "\r\n\r\n", 4) != 0) {
    if (got + 1 >= sizeof reply) fail("long handshake");
    readAll(fd, (uint8_t*)reply + got, 1);
    ++got;
  }
  reply[got] = 0;
  if (strncmp(reply, "HTTP/1.1 101", 12) != 0) fail("no upgrade");

  uint8_t* payload = malloc(size);
  uint8_t* frame = malloc(size + 14);
  uint8_t* echo = malloc(size);
  double* samples = malloc(sizeof(double) * kMaxSamples);
  for (size_t i = 0; i < size; ++i) payload[i] = (uint8_t)("The quick brown fox jumps over the lazy dog. "[i % 45]);
  const size_t frameSize = makeFrame(frame, payload, size);

  if (argc > 4) {
    const size_t fragment = (size_t)atol(argv[4]);
    if (fragment == 0 || fragment > 125) fail("fragments of 1 to 125 bytes");
    uint8_t* frames = malloc((size / fragment + 1) * (fragment + 6));
    const size_t framesSize = makeFragments(frames, payload, size, fragment);
    int messages = 0;
    const double end = nowMicros() + seconds * 1e6;
    do {
      const double sentAt = nowMicros();
      writeAll(fd, frames, framesSize);
      readEcho(fd, echo, size);
      samples[messages++] = (nowMicros() - sentAt) / 1e6;
    } while (nowMicros() < end && messages < kMaxSamples);
    qsort(samples, (size_t)messages, sizeof(double), compareDoubles);
    printf("{\"message_s_median\":%.4f,\"message_s_min\":%.4f,\"messages\":%d}\n", samples[messages / 2], samples[0],
           messages);
    close(fd);
    return 0;
  }

  int count = 0;
  const double latencyStart = nowMicros();
  const double latencyEnd = latencyStart + seconds * 1e6;
  while (nowMicros() < latencyEnd && count < kMaxSamples) {
    const double sentAt = nowMicros();
    writeAll(fd, frame, frameSize);
    readEcho(fd, echo, size);
    samples[count++] = nowMicros() - sentAt;
  }
  const double latencyElapsed = (nowMicros() - latencyStart) / 1e6;
  qsort(samples, (size_t)count, sizeof(double), compareDoubles);
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += samples[i];
  const double p50 = samples[count / 2];
  const double p99 = samples[(int)(count * 0.99) < count ? (int)(count * 0.99) : count - 1];
  if (oneInFlight) {
    printf("{\"p50_us\":%.1f,\"p99_us\":%.1f,\"mean_us\":%.1f,\"msgs_per_s\":%.1f,\"messages\":%d}\n", p50, p99,
           sum / count, count / latencyElapsed, count);
    close(fd);
    return 0;
  }

  long echoed = 0;
  int inFlight = 0;
  const double start = nowMicros();
  const double end = start + seconds * 1e6;
  /* Small enough that the messages in flight fit the socket buffers: blocking writes
   * must never wait on a server that waits for us to read. */
  const int window =
      size * kWindow <= (256u << 10) ? kWindow : (int)((256u << 10) / size > 0 ? (256u << 10) / size : 1);
  while (inFlight < window) {
    writeAll(fd, frame, frameSize);
    ++inFlight;
  }
  while (inFlight > 0) {
    readEcho(fd, echo, size);
    --inFlight;
    ++echoed;
    if (nowMicros() < end) {
      writeAll(fd, frame, frameSize);
      ++inFlight;
    }
  }
  const double elapsed = (nowMicros() - start) / 1e6;
  printf("{\"p50_us\":%.1f,\"p99_us\":%.1f,\"mean_us\":%.1f,\"msgs_per_s\":%.1f,\"mib_per_s\":%.2f}\n", p50, p99,
         sum / count, echoed / elapsed, echoed * (double)size / elapsed / (1 << 20));
  close(fd);
  return 0;
}
