// A small program that the cluster fixture's tests run inside nodes.
//   clusterprobe serve PORT             answer each line with "<host name> <line>"
//   clusterprobe ask PORT MS ADDR...    one line per address: "ADDR ok <reply>"
//                                       or "ADDR fail <reason>"; exit 0 if all ok
//   clusterprobe diskuid                the info text of a new disk identifier

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "classes/basic/DiskUID.h"

namespace {

// Serves one connection at a time, with one request per connection, and returns only when binding
// or listening fails.
int serve(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restarted server bind the port while connections of the previous one are still in
  // TIME_WAIT.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 128) != 0) {
    perror("clusterprobe: bind");
    return 1;
  }
  char host[256] = "";
  // The last byte stays zero from the initializer, so a truncated host name is still terminated.
  gethostname(host, sizeof host - 1);
  printf("listening on %d\n", port);
  // Stdout is fully buffered when it goes to a file or pipe, and the loop below never ends, so
  // without the flush a reader would not see the line.
  fflush(stdout);
  for (;;) {
    int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // One peer that stalls must not hold up the others for long.
    timeval limit{2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char line[256];
    ssize_t n = read(c, line, sizeof line - 1);
    if (n > 0) {
      line[n] = '\0';
      // Cuts at the newline: "ping\n" ends at index 4. Without a newline the index is that of the
      // terminator just written, so nothing changes.
      line[strcspn(line, "\n")] = '\0';
      std::string reply = std::string(host) + " " + line + "\n";
      ssize_t w = write(c, reply.data(), reply.size());
      (void)w;
    }
    close(c);
  }
}

int msSince(std::chrono::steady_clock::time_point start) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count());
}

// One exchange with addr:port within ms: true and the reply, or false and
// the reason.
bool askOne(const char* addr, int port, int ms, std::string* result) {
  // The clock starts before the connect, so connecting and reading share one budget: with ms 1000
  // and a connect that takes 300, about 700 remain for the reply.
  auto start = std::chrono::steady_clock::now();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) {
    *result = "bad address";
    return false;
  }
  // Non-blocking, so that connect returns at once with EINPROGRESS and poll bounds the wait
  // instead of the kernel's own connect timeout.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool ok = false;
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    *result = strerror(errno);
  } else {
    pollfd pfd{s, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A failed connect also makes the socket ready, so SO_ERROR has to be read before the first
    // write.
    if (poll(&pfd, 1, ms) != 1) {
      *result = "connect timed out";
    } else if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      *result = strerror(err);
    } else if (write(s, "ping\n", 5) != 5) {
      *result = strerror(errno);
    } else {
      std::string reply;
      char buf[256];
      // The reply may come in pieces; the peer's close marks its end. Bytes that arrive without a
      // close before the time runs out still count as "no reply".
      for (;;) {
        pfd = {s, POLLIN, 0};
        int left = ms - msSince(start);
        if (left <= 0 || poll(&pfd, 1, left) != 1) {
          *result = "no reply";
          break;
        }
        ssize_t n = read(s, buf, sizeof buf);
        if (n <= 0) {
          ok = !reply.empty();
          *result = ok ? reply : "closed";
          break;
        }
        reply.append(buf, n);
      }
      // ask ends each line itself.
      if (ok && !result->empty() && result->back() == '\n') result->pop_back();
    }
  }
  close(s);
  return ok;
}

int ask(int port, int ms, int count, char** addrs) {
  int failed = 0;
  for (int i = 0; i < count; i++) {
    std::string result;
    bool ok = askOne(addrs[i], port, ms, &result);
    printf("%s %s %s\n", addrs[i], ok ? "ok" : "fail", result.c_str());
    if (!ok) failed++;
  }
  return failed == 0 ? 0 : 1;
}

int diskUid() {
  DiskUID::DiskUIDInit();
  DiskUID uid;
  DiskUID::generate(&uid);
  char text[64];
  uid.info(text, sizeof text);
  printf("%s\n", text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return serve(atoi(argv[2]));
  // For "ask 7000 500 A B" argc is 6, which leaves 2 addresses from argv[4] on.
  if (mode == "ask" && argc >= 5) return ask(atoi(argv[2]), atoi(argv[3]), argc - 4, argv + 4);
  if (mode == "diskuid" && argc == 2) return diskUid();
  fprintf(stderr, "usage: clusterprobe serve PORT | ask PORT MS ADDR... | diskuid\n");
  // Distinct from the 1 that a failed ask or bind returns.
  return 2;
}
