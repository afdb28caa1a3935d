// A peer that plays a node of the cluster against one daemon: it completes
// the connect handshake as the node it names (a listed node, or with
// --foreign a node of another cluster that the daemon does not list), then
// sends every registered message type of every registered service
// (HostileTypes.h) with field-level mutations, and replies to requests the
// daemon never sent. It answers none of the daemon's own requests: as a
// node that is not up, it reaches the handlers that serve such nodes.
//
//   hostilepeer TARGET-IP MY-IP CLUSTER-ID NODE-NUMBER NODE-INDEX GID-HI GID-LO
//               BALLOT-NUM BALLOT-SEQ [--conn-flags F] [--join LEADER-IP]
//               [--alloc-map G] [--foreign | --flood N | --steps STEP...]
//
// --join LEADER-IP makes the peer a member first: it probes the leader as
// its node and answers the join the leader's driver then runs (and every
// other request of the daemons, with an empty reply); it renews its lease
// while it sends. Exits 4 when no join came.
//
// --refuse-join (after --join) answers the first join's phase 0 (service
// 1 message 24) with error 22, as a node that cannot take the group's
// records, and probes again every two seconds until a join is committed;
// prints "phase0 N", the phase-0 messages that came before the commit.
//
// --conn-flags F sets the flags word of its connect request (1 a dummy
// node, 2 a connection across clusters), which --foreign sets to 2.
//
// With --steps it sends instead each named message (HostileStep, "NAME" or
// "NAME:NUMBER") in turn, and prints for each one line "NAME: " and what
// came back: "reply W" (W the reply's first word, or -1 when it is empty),
// "error E" (the handler's error), or "none" once a later lease request was
// answered without a reply to it.
//
// --transfer-again (after --join) answers the first token transfer phase
// (service 2 message 18, phase 2) with error 85, as a node whose report
// found the server changed again, and the later ones as a member; prints
// "joined" once it is a member. Its step "awaittransfers" sends nothing:
// it waits for a second transfer and the unblock after it.
//
// --transfer-seeds (after --join) answers the first token transfer phase
// only after it has sent the new server the transfer records of the steps
// "transfermode20" and "transferbrmode5" and had their replies, so that
// they arrive while the takeover runs; prints "joined" once it is a
// member. Its step "transferseeds:FSID" names the file system and waits
// for them: "transfermode20 reply W, transferbrmode5 reply W".
//
// Its step "awaitflush" (after --join) sends nothing: it answers the
// daemon's flush of the dealloc queues (service 8 message 18) from then on
// with error 22 and waits for the first one.
//
// A loop step ("NAME:NUMBER:COUNT", HostileLoop) sends its rounds one
// after another, each waiting for its reply, and prints its counts and the
// time its replies took ("NAME: ... ns T"). --alloc-map G gives the loops
// of service 8 the block allocation map's geometry (HostileAllocTypes.cpp).
//
// With --flood it sends instead N NSD Writes and N NSD Reads of its seeds,
// one after another without waiting, then waits for the daemon to take them;
// prints the count of each error its requests were answered with.
// --flood-reads N sends the Reads alone. --stay-until PATH (after the
// flood's count) keeps the peer, and its requests, in the cluster until
// the file PATH exists.
//
// With --refusals N it sends instead N remote commands too short to carry a
// command line (service 1 message 12, four bytes), each refused, waiting
// for the daemon after every thousand; prints "refusals N answered".
//
// --word-rows (with the mutations) gives service 1's types the word
// mutations alone, not the rows of every byte offset: the run that fits
// the thread sanitizer's pace.
//
// Prints one line of counts; exits 0 when every message went out, 3 when the
// daemon stopped taking connections, 2 on bad arguments or a refused
// handshake.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "classes/zvcomm/ConnMsg.h"
#include "classes/zvcomm/ZvcMsgHeader.h"
#include "cluster/HostileTypes.h"

std::vector<HostileServiceTypes>& hostileServices() {
  static std::vector<HostileServiceTypes> all;
  return all;
}

std::vector<HostileStep>& hostileSteps() {
  static std::vector<HostileStep> all;
  return all;
}

std::vector<HostileLoop>& hostileLoops() {
  static std::vector<HostileLoop> all;
  return all;
}

namespace {

bool writeAll(int s, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = send(s, c, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= size_t(w);
  }
  return true;
}

bool readFull(int s, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = recv(s, c, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= size_t(r);
  }
  return true;
}

// --transfer-again: the transfer phases and unblocks seen so far.
bool transferAgain = false;
// The step "awaitflush": the daemon's flush of the dealloc queues (service
// 8 message 18) answered with error 22, as from a node whose flush
// cannot be carried out.
constexpr int32_t FlushRefusal = 22;
std::atomic<bool> refuseFlush{false};
std::atomic<bool> flushRefused{false};
std::atomic<int> transfersSeen{0};
std::atomic<int> unblocksSeen{0};
// --refuse-join: the first phase 0 is refused; the phase-0 messages seen.
bool refuseJoin = false;
std::atomic<int> phase0Seen{0};
constexpr int32_t JoinRefusal = 22;
// The answer of a message the daemon's handler refuses as malformed.
constexpr int32_t MalformedRefusal = 22;

// --transfer-seeds: the file system the step names, and what came back.
bool transferSeeds = false;
PeerView seedView;
std::atomic<int64_t> seedFsId{0};
std::atomic<bool> seedsStarted{false};
std::atomic<bool> seedsDone{false};
std::mutex seedMutex;
std::string seedAnswers;
constexpr const char* SeedSteps[] = {"transfermode20", "transferbrmode5"};

// The daemon's side of one connection as the peer sees it: the ids of the
// replies it has had. The daemon's own requests go unanswered, as from a
// node that stopped answering, unless the peer plays a member: then each
// gets an empty reply, as a member's join and group protocol want.
struct Conn {
  int sock = -1;
  std::thread reader;
  std::mutex m;
  std::mutex writeLock;  // the reader's replies and the senders' messages
  bool answerRequests = false;
  std::atomic<bool> committed{false};  // a join's commit (phase 1) was answered
  std::set<uint32_t> replied;
  // Per reply: its type and its first word (-1 when it has none).
  std::map<uint32_t, std::pair<uint8_t, int32_t>> answers;
  // The replies' bodies too, while a loop reads them.
  bool keepBodies = false;
  std::map<uint32_t, std::vector<char>> bodies;
  std::condition_variable replies;  // a reply came, or the connection ended
  std::atomic<bool> broken{false};

  void read() {
    ZvcMsgHeader h;
    std::vector<char> data;
    while (readFull(sock, &h, sizeof h)) {
      if (h.msg_len > MAX_MSG_LEN) break;
      data.resize(h.msg_len);
      if (h.msg_len > 0 && !readFull(sock, data.data(), h.msg_len)) break;
      if (MSGT_IS_REPLY(h.msg_type)) {
        int32_t first = -1;
        if (data.size() >= 4) memcpy(&first, data.data(), 4);
        {
          std::lock_guard<std::mutex> g(m);
          replied.insert(h.msg_id);
          answers[h.msg_id] = {h.msg_type, first};
          if (keepBodies) bodies[h.msg_id] = data;
        }
        replies.notify_all();
      } else if (answerRequests && !MSGT_IS_RESERVED(h.msg_type)) {
        // Service 2 message 18: uid (8 bytes), phase, count, nodes.
        int32_t tmPhase = -1;
        if ((transferAgain || transferSeeds) && h.service == 2 && h.msg_type == 18 && data.size() >= 16)
          memcpy(&tmPhase, data.data() + 8, 4);
        if (transferSeeds && tmPhase == 2 && !seedsStarted.exchange(true)) {
          // The phase is answered once the seeds have been.
          std::thread([this, h] { sendSeedsThenAnswer(h); }).detach();
          continue;
        }
        const bool flush = refuseFlush && h.service == 8 && h.msg_type == 18;
        const bool phase0 = h.service == 1 && h.msg_type == 24;
        const bool refuseJoin0 = phase0 && refuseJoin && phase0Seen == 0;
        if (phase0) phase0Seen++;
        const bool refuse = (tmPhase == 2 && transfersSeen == 0) || flush || refuseJoin0;
        const int32_t restart = flush ? FlushRefusal : refuseJoin0 ? JoinRefusal : 85;
        ZvcMsgHeader r{ZVCOMM_MAGIC, h.service, h.version, 0, h.msg_id, 0,
                       uint8_t(refuse ? MSGT_HANDLER_ERROR : MSGT_REPLY), 0,
                       refuse ? uint32_t(sizeof restart) : 0u, 0, 0};
        {
          std::lock_guard<std::mutex> g(writeLock);
          if (!writeAll(sock, &r, sizeof r) ||
              (refuse && !writeAll(sock, &restart, sizeof restart)))
            break;
        }
        if (flush) flushRefused = true;
        if (tmPhase == 2) transfersSeen++;
        if (tmPhase == 1 && transfersSeen >= 2) unblocksSeen++;
        // Phase 1 of a join (service 1, type 25) commits it.
        if (h.service == 1 && h.msg_type == 25 && data.size() >= 28) {
          int32_t phase;
          memcpy(&phase, data.data() + 24, 4);
          if (phase == 1) committed = true;
        }
      }
    }
    {
      std::lock_guard<std::mutex> g(m);
      broken = true;
    }
    replies.notify_all();
  }
  void sendSeedsThenAnswer(ZvcMsgHeader phase) {
    for (int waited = 0; waited < 600 && seedFsId == 0; waited++) poll(nullptr, 0, 100);
    std::string got;
    uint32_t id = 0x50000000u;
    for (const char* name : SeedSteps) {
      for (const HostileStep& hs : hostileSteps()) {
        if (strcmp(hs.name, name) != 0) continue;
        const std::vector<char> body = hs.seed(seedView, seedFsId);
        ZvcMsgHeader m{ZVCOMM_MAGIC, hs.service, 1, 0, id, 0, hs.type, 0, uint32_t(body.size()), 0, 0};
        {
          std::lock_guard<std::mutex> g(writeLock);
          if (!writeAll(sock, &m, sizeof m) || !writeAll(sock, body.data(), body.size())) break;
        }
        for (int waited = 0; waited < 600 && answer(id).empty() && !broken; waited++) poll(nullptr, 0, 100);
        got += std::string(got.empty() ? "" : ", ") + name + " " + (answer(id).empty() ? "none" : answer(id));
        id++;
      }
    }
    {
      std::lock_guard<std::mutex> g(seedMutex);
      seedAnswers = got;
    }
    ZvcMsgHeader r{ZVCOMM_MAGIC, phase.service, phase.version, 0, phase.msg_id, 0, uint8_t(MSGT_REPLY), 0, 0u, 0, 0};
    {
      std::lock_guard<std::mutex> g(writeLock);
      writeAll(sock, &r, sizeof r);
    }
    transfersSeen++;
    seedsDone = true;
  }
  bool hasReply(uint32_t id) {
    std::lock_guard<std::mutex> g(m);
    return replied.count(id) != 0;
  }
  // The reply to request id, taken: its type and body (kept since
  // keepBodies was set). False when the connection ended first or nothing
  // came for a minute.
  bool takeReply(uint32_t id, uint8_t* type, std::vector<char>* body) {
    std::unique_lock<std::mutex> g(m);
    replies.wait_for(g, std::chrono::minutes(1), [&] { return answers.count(id) != 0 || broken; });
    auto it = answers.find(id);
    if (it == answers.end()) return false;
    *type = it->second.first;
    answers.erase(it);
    replied.erase(id);
    auto b = bodies.find(id);
    body->clear();
    if (b != bodies.end()) {
      body->swap(b->second);
      bodies.erase(b);
    }
    return true;
  }
  // What came back to request id, as --steps prints it; "" while nothing.
  std::string answer(uint32_t id) {
    std::lock_guard<std::mutex> g(m);
    auto it = answers.find(id);
    if (it == answers.end()) return "";
    const bool error = it->second.first != MSGT_REPLY;
    return (error ? "error " : "reply ") + std::to_string(it->second.second);
  }
  void close() {
    if (sock >= 0) shutdown(sock, SHUT_RDWR);
    if (reader.joinable()) reader.join();
    if (sock >= 0) ::close(sock);
    sock = -1;
  }
};

// Whether the peer plays a member that joined: its connections answer the
// daemons' requests.
bool playMember = false;

// Connects and completes the handshake: 0, 3 when nothing listens, 2 when
// the daemon refuses, 4 when the daemon's own connect to this address is in
// flight (it asks the peer to wait for that one).
int connectOnce(const PeerView& v, uint32_t flags, Conn* c) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 2;
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = v.myIp;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1191);
  to.sin_addr.s_addr = v.targetIp;
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(s);
    return 3;
  }
  ConnRequest r;
  r.magic = ZVCOMM_MAGIC;
  r.from_addr = IpAddr(v.myIp);
  r.to_addr = IpAddr(v.targetIp);
  r.my_version = ZVC_COMM_VERSION;
  r.compat_version = COMPATIBLE_DAEMON_VERSION_NO;
  r.max_version = MAX_COMPATIBLE_DAEMON_VERSION_NO;
  r.flags = flags;
  r.format = connMyFormatWord();
  r.clusterId = v.clusterId;
  r.incarnation = 0x5EED0001u;
  uint8_t req[CONN_REQ_MAX_SIZE];
  const int n = encodeConnRequest(r, req);
  uint8_t head[CONN_REPLY_HDR_SIZE];
  if (!writeAll(s, req, size_t(n)) || !readFull(s, head, sizeof head)) {
    ::close(s);
    return 2;
  }
  const int32_t status = int32_t(getBE32(head + 4));
  const uint32_t ext = getBE32(head + 12);
  std::vector<uint8_t> rest(ext > 0 ? size_t(CONN_NODE_REC_SIZE + CONN_VERSION_REC_SIZE) : 0u);
  if (status == CONN_CROSSING) {
    ::close(s);
    return 4;
  }
  if (status != CONN_OK || (!rest.empty() && !readFull(s, rest.data(), rest.size()))) {
    fprintf(stderr, "handshake refused with status %d\n", status);
    ::close(s);
    return 2;
  }
  c->sock = s;
  c->answerRequests = playMember;
  c->reader = std::thread([c] { c->read(); });
  return 0;
}

// A daemon's own connect to the peer's address ends by itself, refused or
// answered: the handshake is asked again once that attempt has ended.
int connectAs(const PeerView& v, uint32_t flags, Conn* c) {
  for (int attempt = 0;; attempt++) {
    const int rc = connectOnce(v, flags, c);
    if (rc != 4) return rc;
    if (attempt == 600) {
      fprintf(stderr, "handshake refused with status %d\n", int(CONN_CROSSING));
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The values every mutated word takes: the edges of a signed count, node
// indexes of this cluster and of another, the special addresses.
constexpr uint32_t WordValues[] = {0u,          1u,          2u,         3u,
                                   4096u,       0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu,
                                   0xFFFFFFFEu, 0x01000002u, 0x0000FFFFu};
// Words of a seed mutated one at a time; later words are records whose
// own lengths are cut by the length mutations.
constexpr size_t MutatedWords = 24;

// The rows of every count and length field, wherever it lies (after a text
// a field need not be aligned) and of whatever width: each offset of the
// seed set to the largest positive value and to -1 as a byte, a half-word
// and a word, in the sender's order. Trailing lists and records are the
// seed's own, so their fields get the rows too.
void fieldRows(const std::vector<char>& seed, std::vector<std::vector<char>>* out) {
  struct Row {
    size_t width;
    uint32_t value;
  } rows[] = {{1, 0x7Fu}, {1, 0xFFu}, {2, 0x7FFFu}, {2, 0xFFFFu}, {4, 0x7FFFFFFFu}, {4, 0xFFFFFFFFu}};
  for (size_t at = 0; at < seed.size(); at++)
    for (const Row& r : rows) {
      if (at + r.width > seed.size()) continue;
      std::vector<char> m = seed;
      if (r.width == 1) m[at] = char(r.value);
      if (r.width == 2) {
        const uint16_t v = uint16_t(r.value);
        memcpy(m.data() + at, &v, 2);
      }
      if (r.width == 4) memcpy(m.data() + at, &r.value, 4);
      out->push_back(std::move(m));
    }
}

std::vector<std::vector<char>> mutations(const std::vector<char>& seed, bool fields) {
  std::vector<std::vector<char>> out;
  out.push_back(seed);
  if (fields) fieldRows(seed, &out);
  // Lengths: none, short of a word, short by one, longer, much longer.
  for (size_t len : {size_t(0), size_t(1), size_t(3), seed.size() / 2,
                     seed.size() > 0 ? seed.size() - 1 : size_t(5)})
    out.emplace_back(seed.begin(), seed.begin() + std::min(len, seed.size()));
  std::vector<char> longer = seed;
  longer.resize(seed.size() + 64, '\x7f');
  out.push_back(longer);
  longer.resize(seed.size() + 70000, '\xff');
  out.push_back(longer);
  std::vector<char> base = seed;
  if (base.size() < 16) base.resize(16);
  for (size_t w = 0; w < base.size() / 4 && w < MutatedWords; w++)
    for (uint32_t v : WordValues) {
      std::vector<char> m = base;
      memcpy(m.data() + 4 * w, &v, 4);
      out.push_back(m);
    }
  return out;
}

struct Sender {
  Conn* c;
  uint32_t nextId = 1;
  long sent = 0;

  bool message(uint16_t service, uint8_t type, const std::vector<char>& body) {
    ZvcMsgHeader h{ZVCOMM_MAGIC, service, 1,   0, nextId++, 0, type, 0,
                   uint32_t(body.size()), 0, 0};
    std::lock_guard<std::mutex> g(c->writeLock);
    if (!writeAll(c->sock, &h, sizeof h) ||
        (!body.empty() && !writeAll(c->sock, body.data(), body.size())))
      return false;
    sent++;
    return true;
  }
  // A lease request (served before a join), answered once the daemon's
  // workers have taken what came before it in turn; bounds what the peer
  // has in flight. False when no answer comes while the connection lives.
  // Stops early once `also` has a reply.
  bool settle(uint32_t also = 0) {
    const uint32_t id = nextId;
    if (!message(1, 14, std::vector<char>(4))) return false;
    for (int waited = 0; waited < 1200; waited++) {
      if (c->hasReply(id) || (also != 0 && c->hasReply(also))) return true;
      if (c->broken) return false;
      poll(nullptr, 0, 100);
    }
    return false;
  }
  // One named step of --steps and what came back to it.
  std::string step(const char* word, const PeerView& v) {
    if (strcmp(word, "awaittransfers") == 0) {
      for (int waited = 0; waited < 3000 && unblocksSeen == 0 && !c->broken; waited++)
        poll(nullptr, 0, 100);
      return "transfers " + std::to_string(transfersSeen.load()) + ", unblocks " +
             std::to_string(unblocksSeen.load());
    }
    const char* colon = strchr(word, ':');
    const std::string name = colon != nullptr ? std::string(word, colon) : std::string(word);
    if (name == "transferseeds") {
      seedFsId = colon != nullptr ? int64_t(strtoull(colon + 1, nullptr, 0)) : 0;
      for (int waited = 0; waited < 3000 && !seedsDone && !c->broken; waited++) poll(nullptr, 0, 100);
      std::lock_guard<std::mutex> g(seedMutex);
      return seedsDone ? seedAnswers : "no transfer";
    }
    if (name == "awaitflush") {
      refuseFlush = true;
      for (int waited = 0; waited < 3000 && !flushRefused && !c->broken; waited++)
        poll(nullptr, 0, 100);
      return flushRefused ? "flush refused" : "no flush";
    }
    char* end = nullptr;
    const int64_t arg = colon != nullptr ? int64_t(strtoull(colon + 1, &end, 0)) : 0;
    for (const HostileLoop& hl : hostileLoops()) {
      if (name != hl.name) continue;
      const long count = end != nullptr && *end == ':' ? strtol(end + 1, nullptr, 0) : 0;
      return loop(hl, v, arg, count);
    }
    for (const HostileStep& hs : hostileSteps()) {
      if (name != hs.name) continue;
      const uint32_t id = nextId;
      if (!message(hs.service, hs.type, hs.seed(v, arg))) return "connection lost";
      // The reply, or a lease request answered after it without one; the
      // lease request's own answer may come a little before a slow reply.
      if (!settle(id)) return "connection lost";
      for (int waited = 0; waited < 50 && c->answer(id).empty(); waited++) poll(nullptr, 0, 100);
      const std::string a = c->answer(id);
      return a.empty() ? "none" : a;
    }
    return "unknown step";
  }
  // A loop step's rounds; its line and the time of its timed replies.
  std::string loop(const HostileLoop& hl, const PeerView& v, int64_t arg, long count) {
    if (count < 1 || count > 10000000) return "bad count";
    {
      std::lock_guard<std::mutex> g(c->m);
      c->keepBodies = true;
    }
    int64_t ns = 0;
    const HostileRoundTrip send = [&](uint16_t service, uint8_t type, const std::vector<char>& body,
                                      bool timed, uint8_t* replyType, std::vector<char>* reply) {
      using Clock = std::chrono::steady_clock;
      const uint32_t id = nextId;
      const Clock::time_point t0 = Clock::now();
      if (!message(service, type, body) || !c->takeReply(id, replyType, reply)) return false;
      if (timed) ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      return true;
    };
    const std::string line = hl.body(v, arg, count, send);
    {
      std::lock_guard<std::mutex> g(c->m);
      c->keepBodies = false;
    }
    return line + " ns " + std::to_string(ns);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 10) {
    fprintf(stderr,
            "usage: hostilepeer TARGET MY-IP CLUSTER-ID NUMBER INDEX GID-HI GID-LO BALLOT-NUM "
            "BALLOT-SEQ [--foreign]\n");
    return 2;
  }
  PeerView v;
  v.targetIp = inet_addr(argv[1]);
  v.myIp = inet_addr(argv[2]);
  v.clusterId = strtoull(argv[3], nullptr, 0);
  v.myNodeNumber = int32_t(strtol(argv[4], nullptr, 0));
  v.myIndex = uint32_t(strtoul(argv[5], nullptr, 0));
  v.gid[0] = uint32_t(strtoul(argv[6], nullptr, 0));
  v.gid[1] = uint32_t(strtoul(argv[7], nullptr, 0));
  v.ballotNum = int32_t(strtol(argv[8], nullptr, 0));
  v.ballotSeq = uint32_t(strtoul(argv[9], nullptr, 0));
  seedView = v;
  int opt = 10;
  uint32_t flags = 0;
  if (argc > opt + 1 && strcmp(argv[opt], "--conn-flags") == 0) {
    flags = uint32_t(strtoul(argv[opt + 1], nullptr, 0));
    opt += 2;
  }
  uint32_t leaderIp = 0;
  if (argc > opt + 1 && strcmp(argv[opt], "--join") == 0) {
    leaderIp = inet_addr(argv[opt + 1]);
    playMember = true;
    opt += 2;
  }
  if (playMember && argc > opt && strcmp(argv[opt], "--transfer-again") == 0) {
    transferAgain = true;
    opt++;
  }
  if (playMember && argc > opt && strcmp(argv[opt], "--refuse-join") == 0) {
    refuseJoin = true;
    opt++;
  }
  if (playMember && argc > opt && strcmp(argv[opt], "--transfer-seeds") == 0) {
    transferSeeds = true;
    opt++;
  }
  if (argc > opt + 1 && strcmp(argv[opt], "--alloc-map") == 0) {
    v.allocMap = argv[opt + 1];
    opt += 2;
  }
  const bool foreign = argc > opt && strcmp(argv[opt], "--foreign") == 0;
  if (foreign) {
    flags |= CONN_FLAG_REMOTE;
    opt++;
  }
  bool wordRowsOnly = false;
  for (int k = opt; k < argc; k++)
    if (strcmp(argv[k], "--word-rows") == 0) wordRowsOnly = true;
  const char* stayUntil = nullptr;
  for (int k = opt; k + 1 < argc; k++)
    if (strcmp(argv[k], "--stay-until") == 0) stayUntil = argv[k + 1];
  const bool readsOnly = argc > opt + 1 && strcmp(argv[opt], "--flood-reads") == 0;
  const long flood = argc > opt + 1 && (readsOnly || strcmp(argv[opt], "--flood") == 0)
                         ? strtol(argv[opt + 1], nullptr, 0)
                         : 0;
  const long refusals =
      argc > opt + 1 && strcmp(argv[opt], "--refusals") == 0 ? strtol(argv[opt + 1], nullptr, 0) : 0;

  Conn* c = new Conn;
  if (int rc = connectAs(v, flags, c)) {
    delete c;
    return rc;
  }
  Sender s{c};
  // As a member: the connection to the leader probes and is admitted; when
  // the target is another node, it stays open beside the target's and
  // renews the lease, which the target's own settling does otherwise.
  Conn* member = nullptr;
  std::atomic<bool> stopRenewals{false};
  std::thread renewals;
  if (playMember) {
    PeerView lv = v;
    lv.targetIp = leaderIp;
    Conn* lc = c;
    if (leaderIp != v.targetIp) {
      member = new Conn;
      if (int rc = connectAs(lv, flags, member)) {
        delete member;
        return rc;
      }
      lc = member;
    }
    Sender js{lc};
    js.nextId = 0x40000000u;
    HostileStepSeed probe = nullptr;
    for (const HostileStep& hs : hostileSteps())
      if (strcmp(hs.name, "probe") == 0) probe = hs.seed;
    if (probe == nullptr || !js.message(1, 20, probe(lv, v.myNodeNumber))) return 3;
    for (int waited = 0; waited < 1200 && !lc->committed && !lc->broken; waited++) {
      // A node whose join failed asks again.
      if (refuseJoin && phase0Seen > 0 && waited % 20 == 19 &&
          !js.message(1, 20, probe(lv, v.myNodeNumber)))
        return 3;
      poll(nullptr, 0, 100);
    }
    if (!lc->committed) {
      fprintf(stderr, "no join came\n");
      return 4;
    }
    if (refuseJoin) {
      printf("phase0 %d\n", phase0Seen.load());
      fflush(stdout);
    }
    if (transferAgain || transferSeeds) {
      printf("joined\n");
      fflush(stdout);
    }
    if (member != nullptr)
      renewals = std::thread([member, &stopRenewals] {
        Sender rs{member};
        rs.nextId = 0x60000000u;
        while (!stopRenewals && !member->broken) {
          rs.message(1, 14, std::vector<char>(4));
          poll(nullptr, 0, 1000);
        }
      });
  }
  // Ends the member's own connection to the leader, when it has one.
  auto endMember = [&] {
    stopRenewals = true;
    if (renewals.joinable()) renewals.join();
    if (member != nullptr) {
      member->close();
      delete member;
      member = nullptr;
    }
  };
  if (argc > opt && strcmp(argv[opt], "--steps") == 0) {
    for (int k = opt + 1; k < argc; k++) printf("%s: %s\n", argv[k], s.step(argv[k], v).c_str());
    fflush(stdout);
    endMember();
    c->close();
    delete c;
    return 0;
  }
  long reconnects = 0;
  // A message may end the connection (the daemon drops a peer it finds
  // broken): the peer connects again and goes on with the next one.
  auto again = [&]() -> int {
    c->close();
    delete c;
    c = new Conn;
    s.c = c;
    reconnects++;
    // The daemon may still be taking the dropped connection down, slowly on
    // a loaded machine: the peer tries until it is let in again.
    int rc = 0;
    for (int tries = 0; tries < 3000; tries++) {
      rc = connectAs(v, flags, c);
      if (rc == 0) return 0;
      poll(nullptr, 0, 200);
    }
    fprintf(stderr, "no connection again after %ld reconnects (last result %d)\n", reconnects, rc);
    return endMember(), 3;
  };
  if (flood > 0) {
    const uint32_t firstId = s.nextId;
    for (const HostileServiceTypes& svc : hostileServices()) {
      if (svc.service != NsdFloodService) continue;
      for (uint8_t t : {NsdFloodWrite, NsdFloodRead}) {
        if (readsOnly && t == NsdFloodWrite) continue;
        const std::vector<char> m = svc.seedOf(t)(v);
        for (long i = 0; i < flood; i++)
          if (!s.message(svc.service, t, m)) return endMember(), 3;
      }
    }
    const bool settled = s.settle();
    // The refusals answered so far, by error: " error E: N" each.
    auto tally = [&] {
      std::map<int32_t, long> errors;
      {
        std::lock_guard<std::mutex> g(c->m);
        for (const auto& [id, a] : c->answers)
          if (id >= firstId && id < firstId + uint32_t(2 * flood) && a.first != MSGT_REPLY)
            errors[a.second]++;
      }
      std::string t;
      for (const auto& [e, n] : errors) t += " error " + std::to_string(e) + ": " + std::to_string(n);
      return t;
    };
    // The daemon's workers take the messages in parallel: answers may still
    // come after the settling request's. Each new tally is a line of its own.
    std::string told = tally();
    printf("flooded %ld messages, %s;%s\n", s.sent, settled ? "taken" : "not taken", told.c_str());
    fflush(stdout);
    // Renewing its lease, so that the daemons keep its requests.
    for (int waited = 0; stayUntil != nullptr && access(stayUntil, F_OK) != 0 && waited < 6000 &&
                         !c->broken;
         waited++) {
      if (waited % 10 == 0) {
        s.message(1, 14, std::vector<char>(4));
        const std::string now = tally();
        if (now != told) {
          told = now;
          printf("answered;%s\n", told.c_str());
          fflush(stdout);
        }
      }
      poll(nullptr, 0, 100);
    }
    printf("finally answered;%s\n", tally().c_str());
    fflush(stdout);
    endMember();
    c->close();
    delete c;
    return settled ? 0 : 3;
  }
  if (refusals > 0) {
    const std::vector<char> shortCommand(4);
    const uint32_t firstId = s.nextId;
    for (long i = 0; i < refusals; i++)
      if (!s.message(1, 12, shortCommand) || (i % 1000 == 999 && !s.settle()))
        return endMember(), 3;
    const bool settled = s.settle();
    // The answers of error 22 so far: the refusals the daemon's handler
    // made (a busy transport may answer others otherwise).
    long refused = 0;
    {
      std::lock_guard<std::mutex> g(c->m);
      for (const auto& [id, a] : c->answers)
        if (id >= firstId && a.first != MSGT_REPLY && a.second == MalformedRefusal) refused++;
    }
    printf("refusals %ld %s; refused %ld\n", refusals, settled ? "answered" : "not answered",
           refused);
    fflush(stdout);
    endMember();
    c->close();
    delete c;
    return settled ? 0 : 3;
  }
  for (const HostileServiceTypes& svc : hostileServices())
    for (int t = 0; t < svc.nTypes; t++) {
      const HostileSeed seed = svc.seedOf(uint8_t(t));
      const std::vector<char> base = seed != nullptr ? seed(v) : std::vector<char>(16);
      int k = 0;
      // Service 1's every count and length field gets the rows of its edges.
      // A member may stop another node with a well-formed assertion.
      if (playMember && svc.service == 1 && t == 19) continue;
      for (const std::vector<char>& m : mutations(base, svc.service == 1 && !wordRowsOnly)) {
        if (!s.message(svc.service, uint8_t(t), m) || (++k % 32 == 0 && !s.settle()))
          if (again() != 0) return endMember(), 3;
      }
      if (!s.settle() && again() != 0) return endMember(), 3;
    }
  // Replies and errors to requests the daemon never sent.
  for (uint8_t type : {uint8_t(MSGT_REPLY), uint8_t(MSGT_HANDLER_ERROR),
                       uint8_t(MSGT_INTERNAL_ERROR), uint8_t(MSGT_GETDATA)})
    for (size_t len : {size_t(0), size_t(4), size_t(100), size_t(70000)}) {
      std::vector<char> body(len, '\x5a');
      if (!s.message(1, type, body) && again() != 0) return endMember(), 3;
    }
  if (!s.settle() && again() != 0) return endMember(), 3;
  printf("sent %ld messages, %ld reconnects\n", s.sent, reconnects);
  endMember();
  c->close();
  delete c;
  return 0;
}
