/* What one compressed message costs the other clients of a WebSocket server: a client
 * echoes 1 KiB messages one at a time while a second one sends a single compressed frame
 * that inflates far past any message bound (a bomb), and waits for the server to close it.
 *   ws_bomb_probe <port> <inflated MiB>
 * Prints one JSON line: the worst round trip of an echo that overlapped the bomb (from
 * its send until the server's close reached the bomb's client), how many echoes did, how
 * long the bomb took to be refused, the close code and the compressed frame's size. */
#include <pthread.h>
#include <stdatomic.h>
#include <zlib.h>

#include "ws_client.h"

enum { kEchoSize = 1024, kMaxEchoes = 1 << 20 };

struct Echoes {
  int fd;
  atomic_int stop;
  double sentAt[kMaxEchoes];
  double doneAt[kMaxEchoes];
  int count;
};

static void* echoLoop(void* argument) {
  struct Echoes* echoes = argument;
  uint8_t payload[kEchoSize], frame[kEchoSize + 14], echo[kEchoSize];
  for (size_t i = 0; i < kEchoSize; ++i) payload[i] = (uint8_t)("pack my box with five dozen liquor jugs "[i % 40]);
  const size_t frameSize = wsMakeFrame(0x82, frame, payload, kEchoSize);
  while (!atomic_load(&echoes->stop) && echoes->count < kMaxEchoes) {
    const double sentAt = wsNowMicros();
    wsWriteAll(echoes->fd, frame, frameSize);
    wsReadEcho(echoes->fd, echo, payload, kEchoSize);
    echoes->sentAt[echoes->count] = sentAt;
    echoes->doneAt[echoes->count] = wsNowMicros();
    ++echoes->count;
  }
  return NULL;
}

/* Raw deflate of `mib` MiB of one letter, without the 00 00 FF FF tail, as a peer sends it. */
static uint8_t* bombPayload(int mib, size_t* size) {
  const size_t inputSize = (size_t)mib << 20;
  uint8_t* input = malloc(inputSize);
  memset(input, 'A', inputSize);
  z_stream z = {0};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) wsFail("deflateInit2");
  const size_t bound = deflateBound(&z, inputSize) + 16;
  uint8_t* output = malloc(bound);
  z.next_in = input;
  z.avail_in = (uInt)inputSize;
  z.next_out = output;
  z.avail_out = (uInt)bound;
  if (deflate(&z, Z_SYNC_FLUSH) != Z_OK) wsFail("deflate");
  *size = bound - z.avail_out - 4;
  deflateEnd(&z);
  free(input);
  return output;
}

static void idleFor(double micros) {
  const double until = wsNowMicros() + micros;
  while (wsNowMicros() < until) usleep(1000);
}

int main(int argc, char** argv) {
  if (argc < 3) wsFail("usage: ws_bomb_probe <port> <inflated MiB>");
  const int port = atoi(argv[1]);
  size_t bombSize = 0;
  uint8_t* bomb = bombPayload(atoi(argv[2]), &bombSize);
  uint8_t* bombFrame = malloc(bombSize + 14);
  const size_t bombFrameSize = wsMakeFrame(0xC2, bombFrame, bomb, bombSize);

  static struct Echoes echoes;
  echoes.fd = wsConnect(port, NULL, NULL, 0);
  char reply[1024];
  const int bomber = wsConnect(port, "Sec-WebSocket-Extensions: permessage-deflate\r\n", reply, sizeof reply);
  if (!strstr(reply, "permessage-deflate")) wsFail("compression not accepted");

  pthread_t thread;
  pthread_create(&thread, NULL, echoLoop, &echoes);
  idleFor(200e3); /* echoes before the bomb */
  const double bombAt = wsNowMicros();
  wsWriteAll(bomber, bombFrame, bombFrameSize);
  int closeCode = 0;
  for (;;) {
    uint64_t length = 0;
    const int first = wsReadHead(bomber, &length);
    if (!first) break;
    uint8_t* body = malloc(length + 1);
    wsReadAll(bomber, body, length);
    if ((first & 0x0f) == 8 && length >= 2) closeCode = (body[0] << 8) | body[1];
    free(body);
    if ((first & 0x0f) == 8) break;
  }
  const double refusedAt = wsNowMicros();
  idleFor(200e3); /* and after it */
  atomic_store(&echoes.stop, 1);
  pthread_join(thread, NULL);

  double worst = 0;
  int overlapping = 0;
  for (int i = 0; i < echoes.count; ++i) {
    if (echoes.doneAt[i] < bombAt || echoes.sentAt[i] > refusedAt) continue;
    ++overlapping;
    if (echoes.doneAt[i] - echoes.sentAt[i] > worst) worst = echoes.doneAt[i] - echoes.sentAt[i];
  }
  printf("{\"worst_echo_ms\":%.2f,\"echoes_beside\":%d,\"refused_ms\":%.2f,\"close_code\":%d,\"bomb_bytes\":%zu}\n",
         worst / 1e3, overlapping, (refusedAt - bombAt) / 1e3, closeCode, bombFrameSize);
  close(bomber);
  close(echoes.fd);
  return 0;
}
