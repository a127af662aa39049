/* The transport floor of the relay route: every relayed request makes hubward open a new loopback TCP
 * connection to the RPC service, do the net/rpc CONNECT exchange, one request and reply, and close.
 * This program does only that, as cheaply as C and epoll allow (no TLS, no HTTP, no gob), so its rate
 * is a ceiling for the relay route on the same cores. One invocation forks the server and runs the
 * client in the parent: two processes, like hubward and the RPC service.
 *
 * Usage: floor --port P [--concurrency 64] [--duration 5]
 * Prints: calls/s N client_us_per_call N server_us_per_call N (CPU from getrusage over the timed
 * window, which starts after one second of warm-up). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* About the sizes of a gob-encoded net/rpc request (header naming the method, sequence, body) and of
 * its reply; the contents are never decoded, only the byte counts matter. */
enum { REQ_SIZE = 120, REPLY_SIZE = 80, MAX_EVENTS = 256, MAX_FD = 65536 };
static const char HELLO[] = "CONNECT /_goRPC_ HTTP/1.0\n\n";
static const char OK[] = "HTTP/1.0 200 Connected to Go RPC\n\n";
#define HELLO_LEN (sizeof HELLO - 1)
#define OK_LEN (sizeof OK - 1)
static char request[REQ_SIZE], reply[REPLY_SIZE];

static const char *role = "client";
static pid_t server_pid; /* set in the client, so a failing client takes the server down with it */

static _Noreturn void die(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "floor %s: ", role);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  if (server_pid > 0) kill(server_pid, SIGKILL);
  exit(1);
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static double cpu_us(void) {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) < 0) die("getrusage: %s", strerror(errno));
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

/* Sockets are registered once, edge-triggered for both directions, and never modified: fewer
 * syscalls per call than re-arming. A phase that waits for the peer returns to epoll instead of
 * trying a read that would only find nothing yet. */
static void add(int ep, int fd, void *ptr) {
  struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLET, .data.ptr = ptr};
  if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll_ctl: %s", strerror(errno));
}

/* Moves the rest of a fixed-size message: returns 1 once all `len` bytes are through, 0 when the
 * socket would block. Reads with `buf` NULL are discarded. Errors and an early close end the run. */
static int pump(int fd, int writing, const char *buf, size_t len, size_t *off, const char *what) {
  char sink[REQ_SIZE > REPLY_SIZE ? REQ_SIZE : REPLY_SIZE];
  while (*off < len) {
    ssize_t n = writing ? write(fd, buf + *off, len - *off)
                        : read(fd, buf ? (char *)buf + *off : sink, len - *off < sizeof sink ? len - *off : sizeof sink);
    if (n < 0 && errno == EAGAIN) return 0;
    if (n < 0) die("%s %s: %s", writing ? "write" : "read", what, strerror(errno));
    if (n == 0) die("peer closed after %zu of %zu %s bytes", *off, len, what);
    *off += n;
  }
  return 1;
}

/* ---- server ---------------------------------------------------------------------------------- */

enum { S_HELLO, S_OK, S_REQ, S_REPLY };
struct sconn {
  int fd, state;
  size_t off;
  char head[64];
};

/* Returns once the connection waits for the peer or is done (and closed). */
static void serve(struct sconn *c) {
  ssize_t n;
  for (;;) {
    switch (c->state) {
      case S_HELLO:
        n = read(c->fd, c->head + c->off, sizeof c->head - c->off);
        if (n < 0 && errno == EAGAIN) return;
        if (n < 0) die("read CONNECT: %s", strerror(errno));
        if (n == 0) die("client closed before its CONNECT line");
        c->off += n;
        if (!memmem(c->head, c->off, "\n\n", 2)) {
          if (c->off == sizeof c->head) die("CONNECT line too long");
          continue;
        }
        /* The client waits for the answer before sending its request, so nothing may follow. */
        if (c->off != HELLO_LEN || memcmp(c->head, HELLO, HELLO_LEN) != 0)
          die("unexpected CONNECT line %.*s", (int)c->off, c->head);
        c->state = S_OK, c->off = 0;
        continue;
      case S_OK:
        if (!pump(c->fd, 1, OK, OK_LEN, &c->off, "CONNECT answer")) return;
        c->state = S_REQ, c->off = 0;
        return;
      case S_REQ:
        if (!pump(c->fd, 0, NULL, REQ_SIZE, &c->off, "request")) return;
        c->state = S_REPLY, c->off = 0;
        continue;
      case S_REPLY:
        if (!pump(c->fd, 1, reply, REPLY_SIZE, &c->off, "reply")) return;
        close(c->fd);
        c->fd = -1;
        return;
    }
  }
}

/* Runs until the control pipe closes; a byte on it marks the start of the timed window. Writes the
 * CPU microseconds used since the mark to `result` and exits. */
static _Noreturn void server(int lfd, int control, int result) {
  static struct sconn conns[MAX_FD];
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1: %s", strerror(errno));
  /* The listener and the control pipe are told apart from connections by these sentinels. */
  static int lfd_tag, control_tag;
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = &lfd_tag};
  if (epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev) < 0) die("epoll_ctl: %s", strerror(errno));
  ev.data.ptr = &control_tag;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, control, &ev) < 0) die("epoll_ctl: %s", strerror(errno));
  double mark = cpu_us();
  struct epoll_event evs[MAX_EVENTS];
  for (;;) {
    int n = epoll_wait(ep, evs, MAX_EVENTS, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("epoll_wait: %s", strerror(errno));
    for (int i = 0; i < n; i++) {
      void *p = evs[i].data.ptr;
      if (p == &lfd_tag) {
        for (;;) {
          int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0 && errno == EAGAIN) break;
          if (fd < 0 && errno == ECONNABORTED) continue;
          if (fd < 0) die("accept: %s", strerror(errno));
          if (fd >= MAX_FD) die("descriptor %d beyond the connection table", fd);
          conns[fd] = (struct sconn){.fd = fd, .state = S_HELLO};
          add(ep, fd, &conns[fd]);
        }
      } else if (p == &control_tag) {
        char b;
        ssize_t r = read(control, &b, 1);
        if (r < 0) die("read control pipe: %s", strerror(errno));
        if (r == 1) {
          mark = cpu_us();
          continue;
        }
        double used = cpu_us() - mark;
        if (write(result, &used, sizeof used) != (ssize_t)sizeof used) die("write result: %s", strerror(errno));
        _exit(0);
      } else {
        struct sconn *c = p;
        if (c->fd >= 0) serve(c);
      }
    }
  }
}

/* ---- client ---------------------------------------------------------------------------------- */

enum { C_HELLO, C_OK, C_REQ, C_REPLY };
struct call {
  int fd, state;
  size_t off;
  char answer[OK_LEN];
};

static struct sockaddr_in target;
static long completed;

static void begin(int ep, struct call *c) {
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->fd < 0) die("socket: %s", strerror(errno));
  int one = 1;
  if (setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) die("TCP_NODELAY: %s", strerror(errno));
  if (connect(c->fd, (struct sockaddr *)&target, sizeof target) < 0 && errno != EINPROGRESS)
    die("connect: %s", strerror(errno));
  c->state = C_HELLO, c->off = 0;
  /* A pending connect reports writable when done; a failed one surfaces as the first write's error. */
  add(ep, c->fd, c);
}

static void drive(int ep, struct call *c) {
  for (;;) {
    switch (c->state) {
      case C_HELLO:
        if (!pump(c->fd, 1, HELLO, HELLO_LEN, &c->off, "CONNECT")) return;
        c->state = C_OK, c->off = 0;
        return;
      case C_OK:
        if (!pump(c->fd, 0, c->answer, OK_LEN, &c->off, "CONNECT answer")) return;
        if (memcmp(c->answer, OK, OK_LEN) != 0) die("unexpected CONNECT answer %.*s", (int)OK_LEN, c->answer);
        c->state = C_REQ, c->off = 0;
        continue;
      case C_REQ:
        if (!pump(c->fd, 1, request, REQ_SIZE, &c->off, "request")) return;
        c->state = C_REPLY, c->off = 0;
        return;
      case C_REPLY:
        if (!pump(c->fd, 0, NULL, REPLY_SIZE, &c->off, "reply")) return;
        close(c->fd);
        completed++;
        begin(ep, c);
        return;
    }
  }
}

int main(int argc, char **argv) {
  long port = 0, concurrency = 64, duration = 5;
  int ok = argc % 2 == 1;
  for (int i = 1; ok && i < argc; i += 2) {
    long *v = !strcmp(argv[i], "--port") ? &port
              : !strcmp(argv[i], "--concurrency") ? &concurrency
              : !strcmp(argv[i], "--duration") ? &duration : NULL;
    char *end;
    ok = v && (*v = strtol(argv[i + 1], &end, 10), *argv[i + 1] && !*end);
  }
  if (!ok || port < 1 || port > 65535 || concurrency < 1 || concurrency > 10000 || duration < 1) {
    fprintf(stderr, "usage: %s --port P [--concurrency 64] [--duration 5]\n", argv[0]);
    return 2;
  }
  memset(request, 'q', sizeof request);
  memset(reply, 'r', sizeof reply);
  signal(SIGPIPE, SIG_IGN);

  target = (struct sockaddr_in){.sin_family = AF_INET, .sin_port = htons(port),
                                .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  /* Listening before the fork: the client's first connects cannot race the server's start. */
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), one = 1;
  if (lfd < 0) die("socket: %s", strerror(errno));
  if (setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) die("SO_REUSEADDR: %s", strerror(errno));
  if (bind(lfd, (struct sockaddr *)&target, sizeof target) < 0) die("bind port %ld: %s", port, strerror(errno));
  if (listen(lfd, 1024) < 0) die("listen: %s", strerror(errno));
  int control[2], result[2];
  if (pipe2(control, O_CLOEXEC) < 0 || pipe2(result, O_CLOEXEC) < 0) die("pipe: %s", strerror(errno));

  pid_t parent = getpid();
  server_pid = fork();
  if (server_pid < 0) die("fork: %s", strerror(errno));
  if (server_pid == 0) {
    role = "server";
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    close(control[1]);
    close(result[0]);
    server(lfd, control[0], result[1]);
  }
  close(lfd);
  close(control[0]);
  close(result[1]);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1: %s", strerror(errno));
  struct call *calls = calloc(concurrency, sizeof *calls);
  if (!calls) die("out of memory");
  for (long i = 0; i < concurrency; i++) begin(ep, &calls[i]);

  double deadline = now() + 1, t0 = 0, t1 = 0, cpu0 = 0, cpu1 = 0;
  long done0 = 0;
  struct epoll_event evs[MAX_EVENTS];
  for (;;) {
    double t = now();
    if (t >= deadline) {
      if (t0 == 0) {
        /* Warm-up over: both sides start counting now. */
        t0 = t, cpu0 = cpu_us(), done0 = completed, deadline = t + duration;
        if (write(control[1], "m", 1) != 1) die("write control pipe: %s", strerror(errno));
      } else {
        t1 = t, cpu1 = cpu_us();
        break;
      }
    }
    int n = epoll_wait(ep, evs, MAX_EVENTS, (int)((deadline - t) * 1000) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("epoll_wait: %s", strerror(errno));
    for (int i = 0; i < n; i++) drive(ep, evs[i].data.ptr);
  }
  long calls_done = completed - done0;

  /* Closing the control pipe ends the server's window; it answers with its CPU time and exits. */
  close(control[1]);
  double server_us;
  ssize_t r = read(result[0], &server_us, sizeof server_us);
  if (r != (ssize_t)sizeof server_us) die("no CPU figure from the server (it failed?)");
  int status;
  if (waitpid(server_pid, &status, 0) < 0) die("waitpid: %s", strerror(errno));
  server_pid = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("server ended with status %d", status);
  if (calls_done == 0) die("no call completed in %ld s", duration);
  printf("calls/s %.1f client_us_per_call %.1f server_us_per_call %.1f\n", calls_done / (t1 - t0),
         (cpu1 - cpu0) / calls_done, server_us / calls_done);
  return 0;
}
