// The raw backend of the proxy benchmark's large-body scenarios: plain HTTP/1.1
// on 127.0.0.1, one thread, epoll, so that it costs little next to the proxies.
//
// - GET of a path whose last segment is a decimal number N answers 200 with N
//   bytes, streamed from a 1 MiB block in memory (Content-Length: N).
// - A request with a body (Content-Length or chunked) has the body read and
//   dropped; the answer is 200 with the decoded body size in bytes, in decimal,
//   and a line feed. "Expect: 100-continue" gets its interim answer.
// - Any other request gets 404. Connections are kept alive unless the request
//   asks for "close" or is HTTP/1.0; a malformed request closes the connection.
//
// Usage: vantorel-bench-backend PORT
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum {
  kBufferSize = 256 * 1024,   // read buffer per connection
  kSourceSize = 1024 * 1024,  // the block that downloads repeat
  kMaxHead = 16 * 1024,
  kMaxLine = 1024,
};

enum State {
  kReadHead,
  kReadLengthBody,
  kReadChunkSize,
  kReadChunkData,
  kReadChunkEnd,
  kReadTrailer,
  kWrite,
};

struct Connection {
  int fd;
  enum State state;
  char* buffer;  // unconsumed received bytes
  size_t length;
  unsigned long long remaining;  // body bytes left: whole body or current chunk
  unsigned long long received;   // decoded body bytes of this request
  int has_body;
  int close_after;
  int get_size_valid;
  unsigned long long get_size;
  char head[256];  // the answer's head (and a short body)
  size_t head_length;
  size_t head_sent;
  unsigned long long body_left;  // bytes of the block still to send
  size_t source_offset;
};

static char source[kSourceSize];
static int epoll_fd;

static void close_connection(struct Connection* c) {
  close(c->fd);  // also leaves the epoll set
  free(c->buffer);
  free(c);
}

static void consume(struct Connection* c, size_t count) {
  memmove(c->buffer, c->buffer + count, c->length - count);
  c->length -= count;
}

static void watch(struct Connection* c, unsigned events) {
  struct epoll_event event = {.events = events, .data = {.ptr = c}};
  epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c->fd, &event);
}

// A header's value, without leading blanks, when the line's name is `name`.
static const char* header_value(const char* line, size_t line_length, const char* name) {
  size_t name_length = strlen(name);
  if (line_length <= name_length || line[name_length] != ':' ||
      strncasecmp(line, name, name_length) != 0) {
    return NULL;
  }
  const char* value = line + name_length + 1;
  while (*value == ' ' || *value == '\t') ++value;
  return value;
}

static int contains_word(const char* value, size_t length, const char* word) {
  size_t word_length = strlen(word);
  for (size_t i = 0; i + word_length <= length; ++i) {
    if (strncasecmp(value + i, word, word_length) == 0) return 1;
  }
  return 0;
}

// Parses the request head in buffer[0, head_length); returns 0 when malformed.
static int parse_head(struct Connection* c, size_t head_length) {
  char* head = c->buffer;
  char* line_end = memmem(head, head_length, "\r\n", 2);
  char* first_space = memchr(head, ' ', (size_t)(line_end - head));
  if (first_space == NULL) return 0;
  char* second_space = memchr(first_space + 1, ' ', (size_t)(line_end - first_space - 1));
  if (second_space == NULL) return 0;
  int is_get = first_space - head == 3 && memcmp(head, "GET", 3) == 0;
  c->close_after = line_end - second_space - 1 == 8 && memcmp(second_space + 1, "HTTP/1.0", 8) == 0;

  // The size of a download: the target's last path segment, when all digits.
  char* target = first_space + 1;
  char* target_end = memchr(target, '?', (size_t)(second_space - target));
  if (target_end == NULL) target_end = second_space;
  char* segment = target_end;
  while (segment > target && segment[-1] != '/') --segment;
  c->get_size_valid = is_get && segment < target_end && target_end - segment <= 19;
  c->get_size = 0;
  for (char* p = segment; c->get_size_valid && p < target_end; ++p) {
    if (*p < '0' || *p > '9') c->get_size_valid = 0;
    c->get_size = c->get_size * 10 + (unsigned long long)(*p - '0');
  }

  int chunked = 0, expect_continue = 0;
  unsigned long long content_length = 0;
  char* end = head + head_length;
  for (char* line = line_end + 2; line < end;) {
    char* next = memmem(line, (size_t)(end - line), "\r\n", 2);
    if (next == NULL) next = end;
    size_t line_length = (size_t)(next - line);
    const char* value;
    if ((value = header_value(line, line_length, "content-length")) != NULL) {
      content_length = strtoull(value, NULL, 10);
    } else if ((value = header_value(line, line_length, "transfer-encoding")) != NULL) {
      chunked = contains_word(value, (size_t)(next - value), "chunked");
    } else if ((value = header_value(line, line_length, "connection")) != NULL) {
      if (contains_word(value, (size_t)(next - value), "close")) c->close_after = 1;
    } else if ((value = header_value(line, line_length, "expect")) != NULL) {
      expect_continue = contains_word(value, (size_t)(next - value), "100-continue");
    }
    line = next + 2;
  }
  c->received = 0;
  c->has_body = chunked || content_length > 0;
  if (chunked) {
    c->state = kReadChunkSize;
  } else if (content_length > 0) {
    c->state = kReadLengthBody;
    c->remaining = content_length;
  }
  if (expect_continue && c->has_body) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (send(c->fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL) != sizeof kContinue - 1) {
      return 0;
    }
  }
  return 1;
}

static int write_answer(struct Connection* c);

static void answer(struct Connection* c) {
  const char* connection = c->close_after ? "Connection: close\r\n" : "";
  int n;
  if (c->has_body) {
    char body[32];
    int body_length = snprintf(body, sizeof body, "%llu\n", c->received);
    n = snprintf(c->head, sizeof c->head,
                 "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n%s\r\n%s",
                 body_length, connection, body);
    c->body_left = 0;
  } else if (c->get_size_valid) {
    n = snprintf(c->head, sizeof c->head,
                 "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                 "Content-Length: %llu\r\n%s\r\n",
                 c->get_size, connection);
    c->body_left = c->get_size;
  } else {
    n = snprintf(c->head, sizeof c->head,
                 "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
                 "%s\r\nnot found\n",
                 connection);
    c->body_left = 0;
  }
  c->head_length = (size_t)n;
  c->head_sent = 0;
  c->source_offset = 0;
  c->state = kWrite;
}

// Works through the received bytes; returns 0 when the connection must close.
static int process(struct Connection* c) {
  for (;;) {
    switch (c->state) {
      case kReadHead: {
        char* end = memmem(c->buffer, c->length, "\r\n\r\n", 4);
        if (end == NULL) return c->length < kMaxHead;
        size_t head_length = (size_t)(end - c->buffer) + 4;
        c->has_body = 0;
        if (!parse_head(c, head_length - 2)) return 0;
        consume(c, head_length);
        if (c->state == kReadHead) answer(c);
        break;
      }
      case kReadLengthBody: {
        size_t take = c->length < c->remaining ? c->length : (size_t)c->remaining;
        consume(c, take);
        c->received += take;
        c->remaining -= take;
        if (c->remaining > 0) return 1;
        answer(c);
        break;
      }
      case kReadChunkSize: {
        char* end = memmem(c->buffer, c->length, "\r\n", 2);
        if (end == NULL) return c->length < kMaxLine;
        char* digits_end;
        c->remaining = strtoull(c->buffer, &digits_end, 16);
        if (digits_end == c->buffer) return 0;
        consume(c, (size_t)(end - c->buffer) + 2);
        c->state = c->remaining == 0 ? kReadTrailer : kReadChunkData;
        break;
      }
      case kReadChunkData: {
        size_t take = c->length < c->remaining ? c->length : (size_t)c->remaining;
        consume(c, take);
        c->received += take;
        c->remaining -= take;
        if (c->remaining > 0) return 1;
        c->state = kReadChunkEnd;
        break;
      }
      case kReadChunkEnd:
        if (c->length < 2) return 1;
        if (c->buffer[0] != '\r' || c->buffer[1] != '\n') return 0;
        consume(c, 2);
        c->state = kReadChunkSize;
        break;
      case kReadTrailer: {
        char* end = memmem(c->buffer, c->length, "\r\n", 2);
        if (end == NULL) return c->length < kMaxLine;
        int last = end == c->buffer;
        consume(c, (size_t)(end - c->buffer) + 2);
        if (last) answer(c);
        break;
      }
      case kWrite:
        return write_answer(c);
    }
  }
}

// Sends what the socket takes; returns 0 when the connection must close.
static int write_answer(struct Connection* c) {
  while (c->head_sent < c->head_length) {
    ssize_t n = send(c->fd, c->head + c->head_sent, c->head_length - c->head_sent,
                     MSG_NOSIGNAL | (c->body_left > 0 ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EAGAIN) goto wait;
      if (errno == EINTR) continue;
      return 0;
    }
    c->head_sent += (size_t)n;
  }
  while (c->body_left > 0) {
    size_t piece = kSourceSize - c->source_offset;
    if (piece > c->body_left) piece = (size_t)c->body_left;
    ssize_t n = send(c->fd, source + c->source_offset, piece, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN) goto wait;
      if (errno == EINTR) continue;
      return 0;
    }
    c->body_left -= (unsigned long long)n;
    c->source_offset = (c->source_offset + (size_t)n) % kSourceSize;
  }
  if (c->close_after) return 0;
  c->state = kReadHead;
  watch(c, EPOLLIN);
  return process(c);  // a request that came in behind this one
wait:
  watch(c, EPOLLOUT);
  return 1;
}

static int read_more(struct Connection* c) {
  for (;;) {
    if (c->length == kBufferSize) return 0;  // a head or chunk line that never ends
    ssize_t n = recv(c->fd, c->buffer + c->length, kBufferSize - c->length, 0);
    if (n == 0) return 0;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    c->length += (size_t)n;
    if (!process(c)) return 0;
    if (c->state == kWrite || (size_t)n < kBufferSize / 2) return 1;
  }
}

static void accept_all(int listener) {
  for (;;) {
    int fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct Connection* c = calloc(1, sizeof *c);
    if (c == NULL || (c->buffer = malloc(kBufferSize)) == NULL) {
      free(c);
      close(fd);
      continue;
    }
    c->fd = fd;
    c->state = kReadHead;
    struct epoll_event event = {.events = EPOLLIN, .data = {.ptr = c}};
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) close_connection(c);
  }
}

int main(int argc, char** argv) {
  if (argc != 2 || atoi(argv[1]) <= 0 || atoi(argv[1]) > 65535) {
    fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  for (size_t i = 0; i < sizeof source; ++i) source[i] = (char)('a' + i % 26);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address = {.sin_family = AF_INET,
                                .sin_port = htons((unsigned short)atoi(argv[1])),
                                .sin_addr = {.s_addr = htonl(INADDR_LOOPBACK)}};
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 4096) != 0) {
    perror("vantorel-bench-backend: listen");
    return 1;
  }
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event event = {.events = EPOLLIN, .data = {.ptr = NULL}};
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listener, &event);

  struct epoll_event events[256];
  for (;;) {
    int count = epoll_wait(epoll_fd, events, 256, -1);
    if (count < 0 && errno != EINTR) {
      perror("vantorel-bench-backend: epoll_wait");
      return 1;
    }
    for (int i = 0; i < count; ++i) {
      struct Connection* c = events[i].data.ptr;
      if (c == NULL) {
        accept_all(listener);
        continue;
      }
      int keep = (events[i].events & (EPOLLERR | EPOLLHUP)) && !(events[i].events & EPOLLIN)
                     ? 0
                     : (c->state == kWrite ? write_answer(c) : read_more(c));
      if (!keep) close_connection(c);
    }
  }
}
