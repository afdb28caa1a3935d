/*
 * Turns the text of a node list, one node a line, into heap records that NodeListText owns and
 * frees. parseNodeList skips a line with fewer than six fields or an address number above 255;
 * designations are optional. The quorum default and, when no domain is given, the common one are
 * settled after the last line, because they depend on all the nodes.
 */
#include "cfgmgr/NodeList.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

NodeListText::~NodeListText() {
  for (int i = 0; i < count; i++) delete lines[i];
}

namespace {

bool endsWith(const char* s, const char* suffix) {
  const size_t n = strlen(s), m = strlen(suffix);
  // With n > m a name that is nothing but the suffix does not match, so cutDomain never leaves an
  // empty name.
  return n > m && strcmp(s + n - m, suffix) == 0;
}

// Words apply from left to right and a later one wins, so "quorum,nonquorum" ends with quorum 0;
// unknown words are passed over. strtok_r cuts up the caller's buffer.
void applyDesignations(TmpNodeInfo* t, char* list) {
  for (char *save = nullptr, *w = strtok_r(list, ",", &save); w != nullptr;
       w = strtok_r(nullptr, ",", &save)) {
    if (strcasecmp(w, "quorum") == 0) {
      t->quorum = t->contactNode = 1;
    } else if (strcasecmp(w, "nonquorum") == 0) {
      t->quorum = t->contactNode = 0;
    } else if (strcasecmp(w, "manager") == 0) {
      t->manager = 1;
    } else if (strcasecmp(w, "client") == 0) {
      t->manager = 0;
    } else if (strcasecmp(w, "new") == 0) {
      t->newNode = 1;
    }
  }
}

// The longest dotted suffix every name ends with, starting at a '.'.
void commonDomain(NodeListText* out) {
  const char* first = out->lines[0]->name;
  const char* cand = strchr(first, '.');
  if (cand == nullptr) return;
  // With n1.east.lab and n2.west.lab, .east.lab fails on the second name and .lab fits. Candidates
  // only get shorter, and a shorter one still fits the names already passed, so one pass is
  // enough.
  for (int i = 1; i < out->count && cand != nullptr; i++) {
    while (cand != nullptr && !endsWith(out->lines[i]->name, cand)) cand = strchr(cand + 1, '.');
  }
  if (cand != nullptr) snprintf(out->domain, sizeof out->domain, "%s", cand);
}

void cutDomain(TmpNodeInfo* t, const char* domain) {
  if (domain[0] != 0 && endsWith(t->name, domain)) t->name[strlen(t->name) - strlen(domain)] = 0;
}

}  // namespace

Errno parseNodeList(const char* text, const char* domain, int32_t tcpPort, uint64_t clusterId,
                    NodeListText* out) {
  const char* p = text;
  bool anyQuorum = false;
  while (*p != 0) {
    const char* eol = strchr(p, '\n');
    const size_t len = eol != nullptr ? size_t(eol - p) : strlen(p);
    char line[1025];
    snprintf(line, sizeof line, "%.*s", int(len < 1024 ? len : 1024), p);
    // Moves on by the full length, so the rest of a line cut at 1024 characters is not read as
    // another line.
    p += len + (eol != nullptr ? 1 : 0);
    int number;
    unsigned a[4];
    char name[256], desig[512] = "";
    const int got = sscanf(line, "%d %u.%u.%u.%u %255s %511s", &number, &a[0], &a[1], &a[2], &a[3],
                           name, desig);
    if (got < 6) continue;
    if (a[0] > 255 || a[1] > 255 || a[2] > 255 || a[3] > 255) continue;
    if (out->count >= MAX_NODES) return E_TOO_MANY_NODES;
    TmpNodeInfo* t = new (std::nothrow) TmpNodeInfo;
    if (t == nullptr) return E_NOMEM;
    // The first number goes into the lowest byte in memory, whatever the byte order of the host.
    uint8_t bytes[4] = {uint8_t(a[0]), uint8_t(a[1]), uint8_t(a[2]), uint8_t(a[3])};
    memcpy(&t->iaddr.addr, bytes, 4);
    t->tcpPort = tcpPort;
    t->local = 1;
    t->nodeNumber = number;
    // Counts accepted lines from 1, so a skipped line leaves no gap.
    t->index = uint16_t(out->count + 1);
    t->clusterId = clusterId;
    snprintf(t->name, sizeof t->name, "%.63s", name);
    if (domain != nullptr) cutDomain(t, domain);
    applyDesignations(t, desig);
    if (t->quorum) anyQuorum = true;
    out->lines[out->count++] = t;
  }
  if (!anyQuorum)
    for (int i = 0; i < out->count; i++) out->lines[i]->quorum = 1;
  if (domain != nullptr) {
    snprintf(out->domain, sizeof out->domain, "%s", domain);
  } else if (out->count > 0) {
    commonDomain(out);
    for (int i = 0; i < out->count; i++) cutDomain(out->lines[i], out->domain);
  }
  return E_OK;
}
