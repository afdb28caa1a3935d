// The mapping programs run with an argument vector, never through a shell:
// the domain name and the texts they are fed come from other clusters.

#include "cfgmgr/cluster/UidRemap.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/UIDDomain.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/SysPaths.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/ipc/SigChildNotify.h"

namespace {

// Length without the newline; the splitting in runMapper allows one byte more for it, so a piece
// is at most 512 bytes.
constexpr int MaxLine = 511;

}  // namespace

// Read once at the start of each exchange, so a change takes effect from the next run on.
int mapperTimeLimitSec = 30;

namespace {

// The domain name the programs are given: this cluster's.
std::string localDomainName() {
  // Any of the three links may be absent: the configuration, its domain or the domain's name. The
  // configured uidDomain value then stands in.
  ClusterConfiguration* cc = myClusterCfg;
  if (cc != nullptr && cc->uidDomain != nullptr && cc->uidDomain->name != nullptr)
    return cc->uidDomain->name;
  return cfgValues.uidDomain;
}

// One run of a mapping program.
struct MapRun {
  // Unless rc is E_OK, lines stays empty. Each line keeps its newline if the program printed one.
  Errno rc = E_OK;
  std::vector<std::string> lines;
};

// More output than any answer of 34 ids or names needs is a broken program.
constexpr size_t MaxMapperOutput = size_t(16) << 20;

// Feeds the input while reading the output, so that a program that answers
// line by line never waits on a full pipe with the daemon waiting on it;
// E_TIMEDOUT when the program has not finished within the time limit.
Errno exchangeWithMapper(int wfd, int rfd, const std::string& input, std::string* output) {
  // poll only promises room for some bytes. On a blocking pipe, a write larger than that room
  // would stall here, with neither the output being read nor the deadline checked.
  const int flags = fcntl(wfd, F_GETFL);
  if (flags >= 0) fcntl(wfd, F_SETFL, flags | O_NONBLOCK);
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole exchange, so a program that keeps trickling output still runs
  // out of time. The steady clock is unaffected when the system time is set.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(mapperTimeLimitSec);
  size_t sent = 0;
  bool writing = true;
  if (input.empty()) {
    // Closing the write end is what tells the program that its input is over.
    close(wfd);
    writing = false;
  }
  char buf[4096];
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      if (writing) close(wfd);
      return E_TIMEDOUT;
    }
    // poll skips an entry with a negative descriptor and reports no events for it, so once writing
    // has ended only the output is waited for.
    pollfd fds[2] = {{rfd, POLLIN, 0}, {writing ? wfd : -1, POLLOUT, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The cast drops fractions: with 0.4 ms left it gives 0, and poll would return at once, over
    // and over, until the deadline. Adding 1 makes it sleep.
    const int r = poll(fds, 2, int(left.count()) + 1);
    if (r < 0 && errno != EINTR) {
      if (writing) close(wfd);
      return errno;
    }
    // A timeout or an interrupted poll leaves nothing in revents to act on; the top of the loop
    // decides whether time is up.
    if (r <= 0) continue;
    if (writing && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // The pipe may take only part of the rest, so sent remembers where the next write starts.
      const ssize_t n = write(wfd, input.data() + sent, input.size() - sent);
      if (n > 0) sent += size_t(n);
      // A program that stops reading early gets no more.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
        close(wfd);
        writing = false;
      }
    }
    // A program that exits can show up as POLLHUP without POLLIN. Reading in that case too yields
    // the 0 that ends the loop.
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      const ssize_t n = read(rfd, buf, sizeof buf);
      // End of output completes the exchange, even when part of the input was never taken.
      if (n == 0) break;
      if (n < 0 && errno != EINTR && errno != EAGAIN) break;
      if (n > 0) output->append(buf, size_t(n));
      if (output->size() > MaxMapperOutput) {
        if (writing) close(wfd);
        return E_INVAL;
      }
    }
  }
  if (writing) close(wfd);
  return E_OK;
}

// Runs one program from start to finish: starts it, exchanges input and output, ends it and cuts
// the output into lines. Its arguments are the path, the local domain name, the intent as text and
// the two counts, for example "credentials", "1", "3" for a user with a primary group and two
// more.
MapRun runMapper(const char* program, UIDRemappingIntent_t intent, int nUids, int nGids,
                 const std::string& input, const void* env, int envLen, const ext_cred_t* cred) {
  MapRun run;
  const std::string path = sysPaths().etc(program);
  if (access(path.c_str(), X_OK) != 0) {
    run.rc = errno != 0 ? errno : E_NOENT;
    fprintf(stderr,
            CatGets(1, 0, "UID remapping is enabled, but helper application %s cannot be executed\n"),
            path.c_str());
    logGenIF(1, __FILE__, __LINE__, run.rc, 0, "mapping program cannot be executed", path.c_str(),
             int(path.size()));
    return run;
  }
  const std::string domain = localDomainName();
  const std::string uids = std::to_string(nUids), gids = std::to_string(nGids);
  // The vector only points into path, domain, uids and gids, so these strings have to stay alive
  // and unchanged until the program has been started.
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(domain.c_str()),
                  const_cast<char*>(UIDRemapIntentStr(intent)), const_cast<char*>(uids.c_str()),
                  const_cast<char*>(gids.c_str()), nullptr};
  FILE* rd = nullptr;
  FILE* wr = nullptr;
  pid_t pid = -1;
  run.rc = SCN.dualPipeOpenArgv(argv, &rd, &wr, &pid, static_cast<const char*>(env), envLen, cred);
  if (run.rc != E_OK) return run;
  // The streams' descriptors are used directly; the write stream's own is
  // closed by the exchange, so only its buffer goes here.
  const int wfd = fcntl(fileno(wr), F_DUPFD_CLOEXEC, 0);
  fclose(wr);
  std::string output;
  run.rc = wfd >= 0 ? exchangeWithMapper(wfd, fileno(rd), input, &output) : errno;
  if (run.rc != E_OK) {
    fprintf(stderr, "Mapping program %s failed, err %d\n", path.c_str(), run.rc);
    logGenIF(1, __FILE__, __LINE__, run.rc, 0, "mapping program failed", path.c_str(),
             int(path.size()));
    // After a timeout or excess output the program may still be running, so it is killed before
    // pipeClose gets its pid.
    kill(pid, SIGKILL);
  }
  // A nonzero result spoils a run that looked good, but an earlier error is kept because it says
  // more.
  if (SCN.pipeClose(rd, pid) != 0 && run.rc == E_OK) run.rc = E_INVAL;
  if (run.rc != E_OK) return run;
  // Lines as the programs print them, each at most MaxLine characters.
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    // A last line without a newline counts too and reaches to the end of the output.
    end = end == std::string::npos ? output.size() : end + 1;
    // Longer lines are cut, not dropped: 1200 characters and a newline become pieces of 512, 512
    // and 177 bytes. Joining the pieces gives the output back unchanged.
    if (end - at > size_t(MaxLine) + 1) end = at + size_t(MaxLine) + 1;
    run.lines.emplace_back(output, at, end - at);
    at = end;
  }
  return run;
}

// Copies the record out of the message, so the message needs no alignment, and brings its counts
// into this node's byte order. On success msg_len is at least 12, which callers rely on when they
// subtract the record's size.
bool argsFit(const RpcContext* ctx, uidRemapArgs* a, const char* msg) {
  if (ctx->hdr.msg_len < sizeof(uidRemapArgs)) return false;
  memcpy(a, msg, sizeof *a);
  if (ctx->nodeChar.swap) cnvuidRemapArgs(a);
  return true;
}

}  // namespace

UIDDomain* useUidDomain(ClusterConfiguration* cc) {
  if (cc == nullptr) return nullptr;
  // Reading the pointer and raising its count happen under one hold of ccMutex, so code that
  // changes uidDomain under that mutex cannot come between the two. A caller that gets a domain
  // owes one EndUse.
  ThMutexHolder h(&cc->ccMutex);
  UIDDomain* d = cc->uidDomain;
  if (d != nullptr) d->incUseCount();
  return d;
}

const char* UIDRemapIntentStr(UIDRemappingIntent_t intent) {
  return intent == UIDRemapCredentials ? "credentials" : "stat";
}

// The intent and the padding are single bytes and have no byte order.
void cnvuidRemapArgs(uidRemapArgs* a) {
  swapInPlace(a->nUids);
  swapInPlace(a->nGids);
}

bool isValidUid(const char* text) {
  // The casts are needed because isdigit and isspace are undefined for negative char values. "
  // 42\n" passes; "-1" does not, since a sign is neither digit nor space.
  for (const char* p = text; *p != '\0'; p++)
    if (!isdigit(static_cast<unsigned char>(*p)) && !isspace(static_cast<unsigned char>(*p)))
      return false;
  return true;
}

// Writes one id per line, uids before gids; the counts in the arguments tell the program where the
// gids begin. Uid 1001 with gids 100 and 200 is sent as "1001\n100\n200\n" with counts 1 and 2.
// The caller releases *names with free.
Errno uid2name(UIDRemappingIntent_t intent, int nUids, int nGids, const unsigned* uids,
               const unsigned* gids, char** names, const void* env, int envLen,
               const ext_cred_t* cred) {
  LOGASSERT((uids != nullptr) || (nUids == 0));
  LOGASSERT((gids != nullptr) || (nGids == 0));
  *names = nullptr;
  std::string input;
  for (int i = 0; i < nUids; i++) input += std::to_string(uids[i]) + "\n";
  for (int i = 0; i < nGids; i++) input += std::to_string(gids[i]) + "\n";
  MapRun run = runMapper("qeuid2name", intent, nUids, nGids, input, env, envLen, cred);
  if (run.rc != E_OK) return run.rc;
  std::string text;
  for (const std::string& l : run.lines) text += l;
  // Success with *names still null; both callers turn that into E_INVAL.
  if (text.empty()) return E_OK;
  *names = strdup(text.c_str());
  return *names != nullptr ? E_OK : E_NOMEM;
}

// The reverse direction, with input that depends on the intent. For stat, the names
// "alice\nstaff\n" with other ids 1001 and 100 become "alice\n1001\nstaff\n100\n". The caller
// frees *ids, which is set only on success.
Errno name2uid(UIDRemappingIntent_t intent, const char* names, int nUids, int nGids,
               unsigned** ids, unsigned* nIds, const unsigned* otherUids,
               const unsigned* otherGids) {
  *ids = nullptr;
  *nIds = 0;
  std::string input;
  if (intent == UIDRemapCredentials) {
    // The names go to the program unchanged and the other ids are not looked at, so they may be
    // null here.
    input = names;
  } else {
    // Each name line followed by the other cluster's id it stands for.
    const char* p = names;
    for (int i = 0; i < nUids + nGids; i++) {
      // If the text has fewer names than ids, p stays on the NUL and the remaining ids each follow
      // a blank line, which keeps the input in pairs.
      const char* nl = strchr(p, '\n');
      const size_t len = nl != nullptr ? size_t(nl - p) : strlen(p);
      input.append(p, len);
      input += "\n";
      const unsigned other = i < nUids ? otherUids[i] : otherGids[i - nUids];
      input += std::to_string(other) + "\n";
      p += len + (nl != nullptr ? 1 : 0);
    }
  }
  MapRun run = runMapper("qename2uid", intent, nUids, nGids, input, nullptr, 0, nullptr);
  if (run.rc != E_OK) return run.rc;
  std::vector<unsigned> out;
  for (const std::string& l : run.lines) {
    // One bad line fails the whole answer. The test comes before strtoul, which would itself
    // accept a sign or stop quietly at a letter.
    if (!isValidUid(l.c_str())) return E_INVAL;
    char* end = nullptr;
    const unsigned long v = strtoul(l.c_str(), &end, 10);
    if (end == l.c_str()) continue;  // a blank line names no id
    out.push_back(unsigned(v));
  }
  // Success therefore means at least one id, though not necessarily as many as were asked for;
  // callers compare the count themselves.
  if (out.empty()) return E_INVAL;
  *ids = static_cast<unsigned*>(malloc(out.size() * sizeof(unsigned)));
  if (*ids == nullptr) return E_NOMEM;
  memcpy(*ids, out.data(), out.size() * sizeof(unsigned));
  *nIds = unsigned(out.size());
  return E_OK;
}

// Answers with the local ids for a list of names, from the domain's cache or else from the mapping
// program.
Errno CCHandleUidRemap(RpcContext* ctx, char* msg, UIDDomain* domain) {
  uidRemapArgs a;
  if (!argsFit(ctx, &a, msg)) return zvcRefuse(ctx, "short remapping request");
  // The first four bytes are the intent and the padding, so all zero means a credentials request.
  if (!cfgHeaderWord(CfgHdrEnableUIDremap) || msg[0] != 0 || msg[1] != 0 || msg[2] != 0 ||
      msg[3] != 0)
    return E_NOSYS;
  const char* names = msg + sizeof a;
  // May be 0 for a message that is just the record; memchr then finds nothing and the request is
  // refused.
  const size_t room = ctx->hdr.msg_len - sizeof a;
  if (memchr(names, '\0', room) == nullptr) return zvcRefuse(ctx, "unterminated names");
  uint32_t* ids = nullptr;
  uint32_t n = 0;
  Errno rc = domain->findCachedName2cred(names, &ids, &n);
  if (rc != E_OK) {
    unsigned* mapped = nullptr;
    unsigned count = 0;
    rc = name2uid(UIDRemapCredentials, names, int(a.nUids), int(a.nGids), &mapped, &count,
                  nullptr, nullptr);
    if (rc != E_OK) return rc;
    ids = mapped;
    n = count;
    // Remembered by the names text alone, with no uid or credential. The result is not checked, so
    // the reply goes out whether or not the entry was stored.
    domain->cacheCred(0, nullptr, names, n, ids);
  }
  // Count and ids leave in this node's byte order; applyUidRemapReply swaps them on the other side
  // if needed.
  zvcSendReplyVa(ctx, nullptr, 4, reinterpret_cast<char*>(&n), int(n * sizeof(uint32_t)),
                 reinterpret_cast<char*>(ids), -1);
  // Releases the array whether it came from the cache or from name2uid, so the cache has to hand
  // out a block that the caller owns.
  free(ids);
  return E_OK;
}

// Answers a list of uids and gids with their names. The text found or made is owned here and freed
// on each path that has one.
Errno CCHandleUidReverseMap(RpcContext* ctx, char* msg, UIDDomain* domain) {
  uidRemapArgs a;
  if (!argsFit(ctx, &a, msg)) return zvcRefuse(ctx, "short remapping request");
  if (!cfgHeaderWord(CfgHdrEnableStatUIDremap) || a.intent != UIDRemapStat) return E_NOSYS;
  // Checked before the counts size any vector or copy. The sum is formed in 64 bits; one uid and
  // one gid need 12 + 8 = 20 bytes.
  if (a.nUids > 1024 || a.nGids > 1024 ||
      ctx->hdr.msg_len < sizeof a + 4 * (uint64_t(a.nUids) + a.nGids))
    return zvcRefuse(ctx, "remapping counts");
  std::vector<unsigned> uids(a.nUids), gids(a.nGids);
  if (a.nUids > 0) memcpy(uids.data(), msg + sizeof a, 4 * a.nUids);
  if (a.nGids > 0) memcpy(gids.data(), msg + sizeof a + 4 * a.nUids, 4 * a.nGids);
  // argsFit swapped only the counts; the ids behind the record still have the sender's order.
  if (ctx->nodeChar.swap) {
    for (unsigned& u : uids) swapInPlace(u);
    for (unsigned& g : gids) swapInPlace(g);
  }
  char* names = nullptr;
  Errno rc = domain->findCachedIDs(int(a.nUids), int(a.nGids), uids.data(), gids.data(), &names);
  if (rc != E_OK) {
    rc = uid2name(UIDRemapStat, int(a.nUids), int(a.nGids), uids.data(), gids.data(), &names,
                  nullptr, 0, nullptr);
    if (rc != E_OK) return rc;
    if (names == nullptr) return E_INVAL;
    // Here a failure to cache fails the request, unlike in CCHandleUidRemap.
    if ((rc = domain->cacheIDMappings(int(a.nUids), int(a.nGids), uids.data(), gids.data(),
                                      names)) != E_OK) {
      free(names);
      return rc;
    }
  }
  zvcSendReplyVa(ctx, nullptr, int(strlen(names) + 1), names, -1);
  free(names);
  return E_OK;
}

namespace {

// Runs a handler with the local configuration's domain held.
Errno withLocalDomain(RpcContext* ctx, char* msg, Errno (*handler)(RpcContext*, char*, UIDDomain*)) {
  // The handler may wait on a mapping program, so the domain is held by its use count for that
  // time and not by a mutex. The single EndUse covers every return of the handler.
  UIDDomain* d = useUidDomain(myClusterCfg);
  if (d == nullptr) return E_NOT_LEADER;
  const Errno rc = handler(ctx, msg, d);
  UIDDomain::EndUse(d);
  return rc;
}

}  // namespace

Errno CCHandleUidRemapMsg(RpcContext* ctx, char* msg) {
  return withLocalDomain(ctx, msg, CCHandleUidRemap);
}

Errno CCHandleUidReverseMapMsg(RpcContext* ctx, char* msg) {
  return withLocalDomain(ctx, msg, CCHandleUidReverseMap);
}

// Takes the ids from offset 4, uid and gid first, then the groups from offset 12. With a count of
// 5 and a capacity of 2 the reply needs 24 bytes, and of its three groups the first two are kept.
Errno applyUidRemapReply(const ZvcReply& r, ext_cred_t* cred, uint32_t capacity) {
  const bool swap = r.replierP != nullptr && r.replierP->swap != 0;
  uint32_t count = 0;
  if (r.replyP == nullptr || r.replyLen < 4) return E_INVAL;
  memcpy(&count, r.replyP, 4);
  // Has to come before the tests below, which would otherwise judge a count in the wrong byte
  // order.
  if (swap) swapInPlace(count);
  // The uid and the gid at least, and as many ids as the count says.
  if (count < 2 || uint64_t(r.replyLen) < 4 + 4 * uint64_t(count)) return E_INVAL;
  const uint32_t groups = count - 2 < capacity ? count - 2 : capacity;
  uint32_t ids[2];
  memcpy(ids, r.replyP + 4, sizeof ids);
  if (swap)
    for (uint32_t& id : ids) swapInPlace(id);
  // All checks are done by now, so a rejected reply leaves cred as it was.
  cred->uid = ids[0];
  cred->gid = ids[1];
  cred->ngroups = uint16_t(groups);
  for (uint32_t i = 0; i < groups; i++) {
    uint32_t g;
    memcpy(&g, r.replyP + 12 + 4 * i, 4);
    if (swap) swapInPlace(g);
    cred->groups[i] = g;
  }
  return E_OK;
}

Errno applyUidRemapReply(const ZvcReply& r, ext_cred_t* cred) {
  return applyUidRemapReply(r, cred, EXT_CRED_MAX_GROUPS);
}

// Turns the caller's ids into names here, has the owning cluster turn the names into its ids, and
// puts those into cred.
Errno remapCredentials(ClusterConfiguration* owner, ext_cred_t* cred, uint32_t capacity,
                       const void* env, int envLen) {
  // The count comes from the kernel's request: more groups than the
  // credential holds is no credential.
  if (cred->ngroups > capacity) return E_INVAL;
  // One more than the groups, because the primary gid travels first in the same list.
  const int nGids = int(cred->ngroups) + 1;
  std::vector<unsigned> gidList(static_cast<size_t>(nGids));
  gidList[0] = cred->gid;
  for (int i = 0; i < int(cred->ngroups); i++) gidList[size_t(i) + 1] = cred->groups[i];
  // Kept aside because the reply overwrites cred->uid, while the cache entry below is filed under
  // the uid from before.
  const unsigned uid = cred->uid;
  // The mapping program runs as the caller, with as many of its groups as
  // a process credential of ours carries.
  ext_cred_t runAs{};
  runAs.uid = cred->uid;
  runAs.gid = cred->gid;
  runAs.ngroups = uint16_t(cred->ngroups < EXT_CRED_MAX_GROUPS ? cred->ngroups : EXT_CRED_MAX_GROUPS);
  memcpy(runAs.groups, cred->groups, 4 * size_t(runAs.ngroups));
  char* names = nullptr;
  Errno rc = uid2name(UIDRemapCredentials, 1, nGids, &uid, gidList.data(), &names, env, envLen,
                      uid != 0 ? &runAs : nullptr);
  if (rc != E_OK) return rc;
  if (names == nullptr) return E_INVAL;
  uidRemapArgs a{UIDRemapCredentials, {0, 0, 0}, 1, uint32_t(nGids)};
  ZvcReply r;
  rc = owner->sendUidRemapRPC(ccMsgUidRemap, sizeof a, reinterpret_cast<char*>(&a),
                              int(strlen(names) + 1), names, &r);
  free(names);
  // Comes before the caching, which stores the credential in its remapped form.
  if (rc == E_OK) rc = applyUidRemapReply(r, cred, capacity);
  // The cache keeps whole credentials of our own size only.
  if (rc == E_OK && owner->uidDomain != nullptr && cred->ngroups <= EXT_CRED_MAX_GROUPS)
    rc = owner->uidDomain->cacheCred(uid, cred, nullptr, 0, nullptr);
  zvcFreeReplyData(1, &r);
  return rc;
}

Errno remapCredentials(ClusterConfiguration* owner, ext_cred_t* cred, const void* env,
                       int envLen) {
  return remapCredentials(owner, cred, EXT_CRED_MAX_GROUPS, env, envLen);
}

// Takes the ids of another cluster through the names its manager returns to ids of this one. At
// most one uid and one gid are handled, however large the counts; both are input and output.
Errno remapStatIDPair(ClusterConfiguration* owner, int nUids, int nGids, unsigned* uid,
                      unsigned* gid) {
  const int nu = nUids >= 1 ? 1 : 0, ng = nGids >= 1 ? 1 : 0;
  uidRemapArgs a{UIDRemapStat, {0, 0, 0}, uint32_t(nu), uint32_t(ng)};
  uint32_t ids[2];
  int n = 0;
  // Packed without gaps: with no uid wanted, the gid is the first id sent.
  if (nu) ids[n++] = *uid;
  if (ng) ids[n++] = *gid;
  ZvcReply r;
  Errno rc = owner->sendUidRemapRPC(ccMsgUidReverseMap, sizeof a, reinterpret_cast<char*>(&a),
                                    4 * n, reinterpret_cast<char*>(ids), &r);
  // name2uid walks the reply with string functions, so a NUL within its length is required.
  if (rc == E_OK && (r.replyP == nullptr || r.replyLen < 1 ||
                     memchr(r.replyP, '\0', size_t(r.replyLen)) == nullptr))
    rc = E_INVAL;
  unsigned* mapped = nullptr;
  unsigned count = 0;
  if (rc == E_OK)
    rc = name2uid(UIDRemapStat, r.replyP, nu, ng, &mapped, &count, uid, gid);
  // Waits until name2uid is done, since the names it reads lie in the reply.
  zvcFreeReplyData(1, &r);
  if (rc != E_OK) return rc;
  UIDDomain* d = owner->uidDomain;
  unsigned next = 0;
  // next follows the ids actually asked for: {501, 20} sets uid 501 and gid 20, while a request
  // for the gid alone takes it from mapped[0]. An id the program did not return keeps its old
  // value.
  if (nu && next < count) {
    // Cached before *uid is overwritten, because the entry needs the other cluster's id as well as
    // the new one.
    if (d != nullptr && (rc = d->cacheIDMapping(*uid, mapped[0], nullptr, URUid)) != E_OK) {
      free(mapped);
      return rc;
    }
    *uid = mapped[next++];
  }
  if (ng && next < count) {
    if (d == nullptr || (rc = d->cacheIDMapping(*gid, mapped[next], nullptr, URGid)) == E_OK)
      *gid = mapped[next];
  }
  free(mapped);
  return rc;
}

void cleanAndRebalanceUidRemapCache() {
  if (!cfgHeaderWord(CfgHdrEnableUIDremap) && !cfgHeaderWord(CfgHdrEnableStatUIDremap)) return;
  ThMutexHolder h(&ClusterConfiguration::SGTableMutex);
  for (int i = 0; i < nClusters && ClusterTablePP[i] != nullptr; i++) {
    UIDDomain* d = ClusterTablePP[i]->uidDomain;
    if (d == nullptr) continue;
    // The use count keeps the domain while the table mutex is let go for the cleaning and
    // rebalancing.
    d->incUseCount();
    ClusterConfiguration::SGTableMutex.release();
    d->cleanCache();
    d->rebalance();
    // Needed again before the loop looks at the table, and because the holder releases the mutex
    // when it goes out of scope.
    ClusterConfiguration::SGTableMutex.acquire();
    UIDDomain::EndUse(d);
  }
}
