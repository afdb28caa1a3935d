#include "classes/zvcomm/MsgTable.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "classes/zvcomm/RpcContext.h"
#include "logger/ErrorLog.h"
#include "tasking/sync/LockRanks.h"

namespace {

// A peer may send bad messages as fast as the network carries them: each
// cause (what was wrong, where, which message from which node) is logged
// the first time in a minute, and the others of that minute are counted
// and logged as one summary when the minute is over.
constexpr int RefusalCauses = 256;
constexpr int64_t RefusalWindowSeconds = 60;
constexpr size_t WhatMax = 96;

struct RefusalCause {
  const char* verb;
  const char* file;
  uint32_t line;
  uint32_t node;
  uint16_t service;
  uint8_t type;
  Errno err;
  char what[WhatMax];
  int64_t more;  // refusals of the cause after its logged first
};

// A leaf: nothing is taken and nothing logged while it is held.
RankedStdMutex<RankMsgRefusals> refusalMutex{"Refusal causes"};
RefusalCause causes[RefusalCauses];
int nCauses = 0;
int64_t otherRefusals = 0;  // refusals of causes the table had no room for
int64_t windowStart = -1;   // seconds of the steady clock; -1: no window open
// The summaries being logged; the flusher's alone.
RankedStdMutex<RankMsgRefusalFlush> flushMutex{"Refusal summaries flush"};
RefusalCause flushing[RefusalCauses];

int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool sameCause(const RefusalCause& c, const char* verb, const char* file, uint32_t line,
               uint32_t node, uint16_t service, uint8_t type, const char* what) {
  return c.line == line && c.node == node && c.service == service && c.type == type &&
         (c.verb == verb || strcmp(c.verb, verb) == 0) &&
         (c.file == file || strcmp(c.file, file) == 0) && strncmp(c.what, what, WhatMax - 1) == 0;
}

// Whether the refusal is logged now: the first of its cause in the window.
bool firstOfItsCause(const char* verb, NodeAddr node, uint16_t service, uint8_t type,
                     const char* what, Errno err, const std::source_location& where) {
  std::lock_guard g(refusalMutex);
  if (windowStart < 0) windowStart = steadySeconds();
  for (int i = 0; i < nCauses; i++) {
    RefusalCause& c = causes[i];
    if (sameCause(c, verb, where.file_name(), where.line(), node, service, type, what)) {
      c.more++;
      return false;
    }
  }
  if (nCauses == RefusalCauses) {
    otherRefusals++;
    return false;
  }
  RefusalCause& c = causes[nCauses++];
  c.verb = verb;
  c.file = where.file_name();
  c.line = where.line();
  c.node = node;
  c.service = service;
  c.type = type;
  c.err = err;
  snprintf(c.what, sizeof c.what, "%s", what);
  c.more = 0;
  return true;
}

void logEntry(const char* file, uint32_t line, Errno err, int32_t reason, const char* text) {
  logGenIF(1, file, line, err, reason, text, nullptr, 0);
}

// One entry per refusal: what was wrong, the message and its node; the
// reason code is the message's type, so that entries can be sorted by it.
Errno logRefusal(const char* verb, NodeAddr node, uint16_t service, uint8_t type, const char* what,
                 int32_t detail, Errno err, const std::source_location& where) {
  zvcRefusalSummaries();
  if (!firstOfItsCause(verb, node, service, type, what, err, where)) return err;
  char from[NODEADDR_STRLEN];
  char text[256];
  snprintf(text, sizeof text, "%s %s (service %u) from %s: %s", verb, zvcMsgName(service, type),
           unsigned(service), node.tostring(from), what);
  logEntry(where.file_name(), where.line(), err, detail != 0 ? detail : int32_t(type), text);
  return err;
}

}  // namespace

void zvcRefusalSummaries() {
  // Another thread that logs them now logs them all.
  std::unique_lock f(flushMutex, std::try_to_lock);
  if (!f.owns_lock()) return;
  int n = 0;
  int64_t others = 0;
  {
    std::lock_guard g(refusalMutex);
    if (windowStart < 0 || steadySeconds() - windowStart < RefusalWindowSeconds) return;
    for (int i = 0; i < nCauses; i++)
      if (causes[i].more > 0) flushing[n++] = causes[i];
    others = otherRefusals;
    nCauses = 0;
    otherRefusals = 0;
    windowStart = -1;
  }
  for (int i = 0; i < n; i++) {
    const RefusalCause& c = flushing[i];
    char from[NODEADDR_STRLEN];
    char text[256];
    snprintf(text, sizeof text, "%s %lld more %s (service %u) from %s in a minute: %s", c.verb,
             static_cast<long long>(c.more), zvcMsgName(c.service, c.type), unsigned(c.service),
             NodeAddr(c.node).tostring(from), c.what);
    logEntry(c.file, c.line, c.err, int32_t(c.type), text);
  }
  if (others > 0) {
    char text[128];
    snprintf(text, sizeof text, "refused %lld more messages of other causes in a minute",
             static_cast<long long>(others));
    logEntry(__FILE__, __LINE__, E_INVAL, 0, text);
  }
}

Errno zvcRefuse(const RpcContext* ctx, const char* what, Errno err, std::source_location where) {
  return logRefusal("refused", NodeAddr(ctx->hdr.sender_addr), ctx->hdr.service, ctx->hdr.msg_type,
                    what, 0, err, where);
}

Errno zvcRefuseReply(NodeAddr from, uint16_t service, uint8_t type, const char* what,
                     int32_t detail, Errno err, std::source_location where) {
  return logRefusal("refused the reply to", from, service, type, what, detail, err, where);
}
