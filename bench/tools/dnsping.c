/*
 * dnsping: UDP DNS latency with one query in flight. Sends N A queries for names read from a
 * file ("name" or "name A" per line, used in turn), each after the answer to the previous
 * one, and prints the round-trip percentiles in microseconds on one key=value line:
 *
 *   dnsping -s 127.0.0.1 -p 1053 -d names.txt [-n 20000] [-t timeout_ms]
 *   -> queries=20000 lost=0 p50_us=23 p90_us=31 p99_us=58 max_us=410
 *
 * Bounded: every query waits at most the timeout (a lost answer counts as lost).
 * Build: cc -O2 -o dnsping dnsping.c
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int cmp(const void* a, const void* b) {
  long long x = *(const long long*)a, y = *(const long long*)b;
  return x < y ? -1 : x > y;
}

/* A query for name (type A, recursion desired) into buf; its length, or 0. */
static size_t build(uint8_t* buf, size_t cap, const char* name, uint16_t id) {
  size_t n = 12;
  if (cap < 512) return 0;
  memset(buf, 0, 12);
  buf[0] = id >> 8;
  buf[1] = id & 0xff;
  buf[2] = 0x01; /* RD */
  buf[5] = 1;    /* one question */
  const char* p = name;
  while (*p) {
    const char* dot = strchr(p, '.');
    size_t len = dot ? (size_t)(dot - p) : strlen(p);
    if (len == 0 || len > 63 || n + len + 6 > cap) return 0;
    buf[n++] = (uint8_t)len;
    memcpy(buf + n, p, len);
    n += len;
    p += len;
    if (*p == '.') p++;
  }
  buf[n++] = 0;
  buf[n++] = 0;
  buf[n++] = 1; /* A */
  buf[n++] = 0;
  buf[n++] = 1; /* IN */
  return n;
}

int main(int argc, char** argv) {
  const char* server = "127.0.0.1";
  const char* file = NULL;
  int port = 53, count = 20000, timeout = 1000, opt;
  while ((opt = getopt(argc, argv, "s:p:d:n:t:")) != -1) {
    switch (opt) {
      case 's': server = optarg; break;
      case 'p': port = atoi(optarg); break;
      case 'd': file = optarg; break;
      case 'n': count = atoi(optarg); break;
      case 't': timeout = atoi(optarg); break;
      default:
        fprintf(stderr, "usage: dnsping -s IP -p PORT -d NAMES [-n N] [-t MS]\n");
        return 2;
    }
  }
  if (!file || count <= 0) {
    fprintf(stderr, "usage: dnsping -s IP -p PORT -d NAMES [-n N] [-t MS]\n");
    return 2;
  }
  FILE* f = fopen(file, "r");
  if (!f) {
    perror(file);
    return 1;
  }
  char** names = NULL;
  size_t nnames = 0, capn = 0;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    char* sp = strpbrk(line, " \t\r\n");
    if (sp) *sp = 0;
    if (!line[0]) continue;
    if (nnames == capn) {
      capn = capn ? capn * 2 : 1024;
      names = realloc(names, capn * sizeof *names);
    }
    names[nnames++] = strdup(line);
  }
  fclose(f);
  if (!nnames) return 1;

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to = {0};
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, server, &to.sin_addr);
  if (connect(fd, (struct sockaddr*)&to, sizeof to) != 0) {
    perror("connect");
    return 1;
  }
  long long* rtt = malloc((size_t)count * sizeof *rtt);
  int got = 0, lost = 0;
  uint8_t q[512], r[4096];
  for (int i = 0; i < count; i++) {
    uint16_t id = (uint16_t)(i * 7919 + 1);
    size_t n = build(q, sizeof q, names[(size_t)i % nnames], id);
    if (!n) return 1;
    long long t0 = now_ns();
    if (send(fd, q, n, 0) != (ssize_t)n) {
      lost++;
      continue;
    }
    for (;;) {
      long long left = timeout - (now_ns() - t0) / 1000000;
      struct pollfd p = {fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, (int)left) <= 0) {
        lost++;
        break;
      }
      ssize_t k = recv(fd, r, sizeof r, 0);
      if (k >= 2 && r[0] == q[0] && r[1] == q[1]) {
        rtt[got++] = (now_ns() - t0) / 1000;
        break;
      }
      if (k < 0 && errno != EINTR) {
        lost++;
        break;
      }
    }
  }
  if (got == 0) {
    printf("queries=%d lost=%d p50_us=0 p90_us=0 p99_us=0 max_us=0\n", count, lost);
    return 1;
  }
  qsort(rtt, (size_t)got, sizeof *rtt, cmp);
  printf("queries=%d lost=%d p50_us=%lld p90_us=%lld p99_us=%lld max_us=%lld\n", count, lost,
         rtt[got / 2], rtt[got * 9 / 10], rtt[got * 99 / 100], rtt[got - 1]);
  return 0;
}
