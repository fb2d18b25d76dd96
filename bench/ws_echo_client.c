/* A lean WebSocket echo client for the benchmarks: a Node client's own cost would hide the
 * server's. Binary messages, no compression, masked with a non-zero key; every echo is
 * checked byte for byte. Prints one JSON line with the fields of
 * tests/fixtures/node/ws_bench_client.js.
 *   ws_echo_client <port> <message bytes> <seconds>
 * keeps a window of messages in flight (16, fewer for large messages) for the seconds
 * given, a new one for each echo: msgs_per_s is their rate and p50_us/p99_us the round trips
 * of those same messages. Echoes are read through a buffer (see WsReader).
 *   ws_echo_client --one-in-flight <port> <message bytes> <seconds>
 * sends one message at a time instead (rate and round trips of that phase; "messages"
 * their count).
 *   ws_echo_client <port> <message bytes> <seconds> <fragment bytes>
 * sends each message in frames of that many bytes, one message at a time for the seconds
 * given (at least once), and prints the round trip of a whole message:
 * {"message_s_median":..,"message_s_min":..,"messages":..}.
 */
#include "ws_client.h"

enum { kWindow = 16, kMaxSamples = 1 << 21 };

/* The message as frames of `fragment` bytes: the first binary, the others continuations,
 * FIN on the last. Answers the bytes written into `frames`. */
static size_t makeFragments(uint8_t* frames, const uint8_t* payload, size_t size, size_t fragment) {
  size_t at = 0, written = 0;
  do {
    const size_t n = size - at < fragment ? size - at : fragment;
    const uint8_t first = (uint8_t)((at + n == size ? 0x80 : 0x00) | (at == 0 ? 0x02 : 0x00));
    written += wsMakeFrame(first, frames + written, payload + at, n);
    at += n;
  } while (at < size);
  return written;
}

static int compareDoubles(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static void printRoundTrips(double* samples, int count, double elapsedSeconds, const char* extra) {
  qsort(samples, (size_t)count, sizeof(double), compareDoubles);
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += samples[i];
  const int p99 = (int)(count * 0.99) < count ? (int)(count * 0.99) : count - 1;
  printf("{\"p50_us\":%.1f,\"p99_us\":%.1f,\"mean_us\":%.1f,\"msgs_per_s\":%.1f,\"messages\":%d%s}\n",
         samples[count / 2], samples[p99], sum / count, count / elapsedSeconds, count, extra);
}

int main(int argc, char** argv) {
  const int oneInFlight = argc > 1 && strcmp(argv[1], "--one-in-flight") == 0;
  if (oneInFlight) {
    --argc;
    ++argv;
  }
  if (argc < 4) wsFail("usage: ws_echo_client [--one-in-flight] <port> <bytes> <seconds> [<fragment bytes>]");
  const int port = atoi(argv[1]);
  const size_t size = (size_t)atol(argv[2]);
  const double seconds = atof(argv[3]);
  const int fd = wsConnect(port, NULL, NULL, 0);

  uint8_t* payload = malloc(size);
  uint8_t* frame = malloc(size + 14);
  WsReader reader;
  wsReaderInit(&reader, fd, size + 14 > (256u << 10) ? size + 14 : (256u << 10));
  double* samples = malloc(sizeof(double) * kMaxSamples);
  for (size_t i = 0; i < size; ++i) payload[i] = (uint8_t)("The quick brown fox jumps over the lazy dog. "[i % 45]);
  const size_t frameSize = wsMakeFrame(0x82, frame, payload, size);

  if (argc > 4) {
    const size_t fragment = (size_t)atol(argv[4]);
    if (fragment == 0 || fragment > 125) wsFail("fragments of 1 to 125 bytes");
    uint8_t* frames = malloc((size / fragment + 1) * (fragment + 6));
    const size_t framesSize = makeFragments(frames, payload, size, fragment);
    int messages = 0;
    const double end = wsNowMicros() + seconds * 1e6;
    do {
      const double sentAt = wsNowMicros();
      wsWriteAll(fd, frames, framesSize);
      wsReaderEcho(&reader, payload, size);
      samples[messages++] = (wsNowMicros() - sentAt) / 1e6;
    } while (wsNowMicros() < end && messages < kMaxSamples);
    qsort(samples, (size_t)messages, sizeof(double), compareDoubles);
    printf("{\"message_s_median\":%.4f,\"message_s_min\":%.4f,\"messages\":%d}\n", samples[messages / 2], samples[0],
           messages);
    close(fd);
    return 0;
  }

  int count = 0;
  const double start = wsNowMicros();
  const double end = start + seconds * 1e6;
  if (oneInFlight) {
    while (wsNowMicros() < end && count < kMaxSamples) {
      const double sentAt = wsNowMicros();
      wsWriteAll(fd, frame, frameSize);
      wsReaderEcho(&reader, payload, size);
      samples[count++] = wsNowMicros() - sentAt;
    }
    printRoundTrips(samples, count, (wsNowMicros() - start) / 1e6, "");
    close(fd);
    return 0;
  }

  /* Small enough that the messages in flight fit the socket buffers: blocking writes
   * must never wait on a server that waits for us to read. */
  const int window =
      size * kWindow <= (256u << 10) ? kWindow : (int)((256u << 10) / size > 0 ? (256u << 10) / size : 1);
  double sentAt[kWindow];
  long sent = 0;
  int inFlight = 0;
  while (inFlight < window) {
    sentAt[sent++ % kWindow] = wsNowMicros();
    wsWriteAll(fd, frame, frameSize);
    ++inFlight;
  }
  while (inFlight > 0) {
    wsReaderEcho(&reader, payload, size);
    const double now = wsNowMicros();
    if (count < kMaxSamples) samples[count++] = now - sentAt[(sent - inFlight) % kWindow];
    --inFlight;
    if (now < end) {
      sentAt[sent++ % kWindow] = now;
      wsWriteAll(fd, frame, frameSize);
      ++inFlight;
    }
  }
  const double elapsed = (wsNowMicros() - start) / 1e6;
  char extra[64];
  snprintf(extra, sizeof extra, ",\"mib_per_s\":%.2f", count * (double)size / elapsed / (1 << 20));
  printRoundTrips(samples, count, elapsed, extra);
  close(fd);
  return 0;
}
