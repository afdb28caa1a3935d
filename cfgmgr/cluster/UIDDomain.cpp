/*
 * Caches id and name mappings in chained hash tables, one for credentials and name lists and one
 * for owner ids and their names. A UIDDomain takes its lock around table work, shared for lookups
 * and exclusive for changes; the tables themselves do no locking. Lookups hand out copies, because
 * a refresh may free the cached value as soon as the lock is dropped. A stale entry is reported
 * but left in place until it is refreshed, invalidated or cleaned. Domains are counted by their
 * holders, so clusters with the same domain name can share one.
 */
#include "cfgmgr/cluster/UIDDomain.h"

#include <string>

#include "cfgmgr/ClusterConfiguration.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "classes/basic/DumpOutput.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"

namespace {

constexpr int InitialBuckets = 32;

uint32_t systemNow() { return uint32_t(time(nullptr)); }

// Null passes through, since strdup must not be given one.
char* copyText(const char* s) { return s != nullptr ? strdup(s) : nullptr; }

// Frees what an entry's value points to.
void freeValue(URCacheObj* e) {
  // The kind tells which union member is live. URUid and URGid hold a plain number, which must not
  // reach free().
  switch (e->kind) {
    case URCred:
      free(e->value.cred);
      break;
    case URName:
      if (e->value.n2c != nullptr) {
        free(e->value.n2c->names);
        free(e->value.n2c->ids);
        free(e->value.n2c);
      }
      break;
    case URUidName:
    case URGidName:
      free(e->value.name);
      break;
    default:
      break;
  }
  e->value.cred = nullptr;
}

// A text's lines: the first in *first (without its newline), the rest after.
bool splitFirstLine(const char* text, std::string* first, std::string* rest) {
  // With "ann\nstaff\n" the first part is "ann" and the rest "staff\n", whose newline
  // dropFinalNewline() takes off later. Without a newline neither output is touched.
  const char* nl = strchr(text, '\n');
  if (nl == nullptr) return false;
  first->assign(text, size_t(nl - text));
  rest->assign(nl + 1);
  return true;
}

void dropFinalNewline(std::string* s) {
  if (!s->empty() && s->back() == '\n') s->pop_back();
}

}  // namespace

uint32_t (*urNowP)() = systemNow;

// Zero or a negative setting gives an expiry of 0: an entry is then good only within the second it
// was stamped.
uint32_t urExpiry() {
  const int32_t v = cfgHeaderWord(CfgHdrUidExpiration);
  return v > 0 ? uint32_t(v) : 0;
}

// The first test keeps the unsigned subtraction from wrapping below zero. With now 1000 and expiry
// 300, a stamp of 699 is stale and one of 700 is not.
bool urStale(uint32_t stamp, uint32_t now, uint32_t expiry) {
  return now > expiry && stamp < now - expiry;
}

bool URCacheObj::isStale(uint32_t expiration) const {
  return urStale(timeStamp, urNowP(), expiration);
}

// For URName the id is ignored, so callers may look names up with any id.
bool URCacheObj::match(uint32_t i, uint32_t k, const char* names) const {
  if (kind != k) return false;
  return k == URName ? names != nullptr && strcmp(value.n2c->names, names) == 0 : id == i;
}

void freeURCacheObj(URCacheObj* e) {
  freeValue(e);
  delete e;
}

// ---- URHashTab

URHashTab::URHashTab(int n, Errno* err) {
  buckets = static_cast<URCacheObj**>(calloc(size_t(n), sizeof(URCacheObj*)));
  // nBuckets stays 0 here, so the destructor walks no chains and frees a null pointer.
  if (buckets == nullptr) {
    *err = E_NOMEM;
    return;
  }
  nBuckets = n;
  *err = E_OK;
}

URHashTab::~URHashTab() {
  for (int i = 0; i < nBuckets; i++)
    for (URCacheObj* e = buckets[i]; e != nullptr;) {
      // The link must be read before the entry is freed.
      URCacheObj* next = e->next;
      freeURCacheObj(e);
      e = next;
    }
  free(buckets);
}

// Id 1000 is 0x3E8, so its bytes add up to 232 + 3 = 235, which is bucket 11 of 32. The cast to
// uint8_t keeps name bytes above 127 from counting as negative where char is signed.
int URHashTab::hash_func(uint32_t id, uint32_t n, const char* names) {
  uint32_t sum = 0;
  if (names != nullptr) {
    for (const char* p = names; *p != '\0'; p++) sum += uint8_t(*p);
  } else {
    sum = (id & 0xFF) + ((id >> 8) & 0xFF) + ((id >> 16) & 0xFF) + (id >> 24);
  }
  return int(sum % n);
}

// Names count for URName alone. Insertion, lookup and rehashing must all pick the bucket through
// here, or an entry lands where find() does not look.
int URHashTab::bucketOf(uint32_t kind, uint32_t id, const char* names) const {
  return hash_func(id, uint32_t(nBuckets), kind == URName ? names : nullptr);
}

URCacheObj* URHashTab::find(uint32_t kind, uint32_t id, const char* names) const {
  for (URCacheObj* e = buckets[bucketOf(kind, id, names)]; e != nullptr; e = e->next)
    if (e->match(id, kind, names)) return e;
  return nullptr;
}

// Does not look for duplicates: the caller runs find() first, under the same exclusive lock. Kind
// and id, and for URName the names, must be set by now because they choose the bucket.
void URHashTab::insert(URCacheObj* e) {
  const int b = bucketOf(e->kind, e->id, e->kind == URName ? e->value.n2c->names : nullptr);
  e->next = buckets[b];
  buckets[b] = e;
  nEntries++;
}

Errno URHashTab::remove(uint32_t kind, uint32_t id) {
  // pp points at the link that leads to the entry, so the head of a chain is unlinked like any
  // other entry.
  for (URCacheObj** pp = &buckets[bucketOf(kind, id, nullptr)]; *pp != nullptr;
       pp = &(*pp)->next) {
    URCacheObj* e = *pp;
    if (e->kind == kind && e->id == id) {
      *pp = e->next;
      freeURCacheObj(e);
      nEntries--;
      return E_OK;
    }
  }
  return E_NOENT;
}

// After a removal pp stays where it is, as its link now leads to the following entry; it moves on
// only past an entry that is kept.
void URHashTab::cleanCache(uint32_t now, uint32_t expiry) {
  for (int i = 0; i < nBuckets; i++)
    for (URCacheObj** pp = &buckets[i]; *pp != nullptr;) {
      URCacheObj* e = *pp;
      if (urStale(e->timeStamp, now, expiry)) {
        *pp = e->next;
        freeURCacheObj(e);
        nEntries--;
      } else {
        pp = &e->next;
      }
    }
}

Errno URHashTab::rebalance() {
  // With 32 buckets the 65th entry makes the table due for growth. A table of 4096 buckets may
  // still double to 8192, after which it stays that size. One call doubles at most once.
  if (nEntries <= 2 * nBuckets || nBuckets > MaxBuckets) return E_OK;
  URCacheObj** grown =
      static_cast<URCacheObj**>(calloc(size_t(nBuckets) * 2, sizeof(URCacheObj*)));
  // The old array is still in place, so the table goes on working at its former size.
  if (grown == nullptr) return E_NOMEM;
  // Old chains keep their indexes and calloc leaves the new upper half empty, the state rehash()
  // starts from.
  memcpy(grown, buckets, size_t(nBuckets) * sizeof(URCacheObj*));
  free(buckets);
  buckets = grown;
  const int old = nBuckets;
  nBuckets *= 2;
  rehash(old);
  return E_OK;
}

// Must follow an exact doubling. An entry of old bucket i then belongs in i or i + oldBuckets: the
// sum 235 sat in bucket 11 of 32 and goes to 43 of 64. Moved entries land in the upper half, which
// this loop does not visit, so none is handled twice.
void URHashTab::rehash(int oldBuckets) {
  for (int i = 0; i < oldBuckets; i++)
    for (URCacheObj** pp = &buckets[i]; *pp != nullptr;) {
      URCacheObj* e = *pp;
      const int b = bucketOf(e->kind, e->id, e->kind == URName ? e->value.n2c->names : nullptr);
      if (b == i) {
        pp = &e->next;
        continue;
      }
      *pp = e->next;
      e->next = buckets[b];
      buckets[b] = e;
    }
}

// Level 0 prints the header line alone, level 1 adds the entries with an S after stale ones, and
// level 2 adds their time stamps.
void URHashTab::dump(int level, uint32_t now, uint32_t expiry) const {
  dprintf("  HT@ 0x%lX nEntries: %d nbuckets %d buckets 0x%lX\n", (unsigned long)this, nEntries,
          nBuckets, (unsigned long)buckets);
  if (level < 1) return;
  for (int i = 0; i < nBuckets; i++) {
    if (buckets[i] == nullptr) continue;
    dprintf("   [%4d]: ", i);
    for (const URCacheObj* e = buckets[i]; e != nullptr; e = e->next) {
      dprintf("%u:", e->id);
      switch (e->kind) {
        case URCred: dprintf("%uc", e->value.cred->uid); break;
        case URUid: dprintf("%uu", e->value.mapped); break;
        case URGid: dprintf("%ug", e->value.mapped); break;
        case URName: dprintf("%uN", e->value.n2c->nIds > 0 ? e->value.n2c->ids[0] : 0); break;
        case URUidName: dprintf("\"%s\"U", e->value.name); break;
        case URGidName: dprintf("\"%s\"G", e->value.name); break;
        default: dprintf("??? "); break;
      }
      if (urStale(e->timeStamp, now, expiry)) dprintf("S");
      if (level >= 2) dprintf("%u ", e->timeStamp);
      dprintf(" ");
    }
    dprintf("\n");
  }
}

// ---- UIDDomain

UIDDomain::UIDDomain(const char* n, Errno* err) : lock(MutexNameUIDDomain, CondvarNameUIDDomain) {
  *err = E_OK;
  if (n != nullptr && n[0] != '\0' && (name = strdup(n)) == nullptr) *err = E_NOMEM;
  // Each step runs only if those before it succeeded. The null checks are needed because a failed
  // nothrow new never runs the table's constructor, which would leave *err at E_OK.
  if (*err == E_OK && cfgHeaderWord(CfgHdrEnableUIDremap)) {
    credCacheHT = new (std::nothrow) URHashTab(InitialBuckets, err);
    if (credCacheHT == nullptr) *err = E_NOMEM;
  }
  if (*err == E_OK && cfgHeaderWord(CfgHdrEnableStatUIDremap)) {
    idCacheHT = new (std::nothrow) URHashTab(InitialBuckets, err);
    if (idCacheHT == nullptr) *err = E_NOMEM;
  }
}

UIDDomain::~UIDDomain() {
  // The count starts at 1 for the creator, so a domain has to go through EndUse() rather than a
  // bare delete.
  LOGASSERT(holdCount == 0);
  delete credCacheHT;
  delete idCacheHT;
  free(name);
}

void UIDDomain::incUseCount() {
  uint32_t v = holdCount.load();
  // A failed exchange loads the current count into v, so the next try starts from the fresh value.
  while (!holdCount.compare_exchange_weak(v, v + 1)) {
  }
}

uint32_t UIDDomain::decUseCount() {
  uint32_t v = holdCount.load();
  while (!holdCount.compare_exchange_weak(v, v - 1)) {
  }
  return v;
}

// The holder that sees 1 before its decrement was the last and deletes the domain. With two
// holders the first sees 2 and leaves it alone.
void UIDDomain::EndUse(UIDDomain* d) {
  if (d != nullptr && d->decUseCount() == 1) delete d;
}

// Null when the mapping behind that kind is switched off.
URHashTab* UIDDomain::tableFor(uint32_t kind) const {
  return kind == URCred || kind == URName ? credCacheHT : idCacheHT;
}

// A non-null names text selects a URName entry made from ids, and cred is then not read; otherwise
// cred must be valid and ids are ignored.
Errno UIDDomain::cacheCred(uint32_t uid, const ext_cred_t* cred, const char* names,
                           uint32_t nIds, const uint32_t* ids) {
  if (credCacheHT == nullptr) return E_NOENT;
  const uint32_t kind = names != nullptr ? URName : URCred;
  // Copies are made before the lock is taken.
  ext_cred_t* credCopy = nullptr;
  uint32_t* idsCopy = nullptr;
  if (kind == URCred) {
    credCopy = static_cast<ext_cred_t*>(malloc(sizeof(ext_cred_t)));
    if (credCopy == nullptr) return E_NOMEM;
    *credCopy = *cred;
  } else {
    // At least one element is asked for, since malloc(0) may return null and would pass for a lack
    // of memory.
    idsCopy = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * (nIds > 0 ? nIds : 1)));
    if (idsCopy == nullptr) return E_NOMEM;
    if (nIds > 0) memcpy(idsCopy, ids, sizeof(uint32_t) * nIds);
  }
  lock.acquireExclusive();
  URCacheObj* e = credCacheHT->find(kind, uid, names);
  Errno rc = E_OK;
  // A refresh swaps the value and stamp but keeps the entry and its names text, so the bucket
  // stays right.
  if (e != nullptr) {
    if (kind == URCred) {
      free(e->value.cred);
      e->value.cred = credCopy;
    } else {
      free(e->value.n2c->ids);
      e->value.n2c->ids = idsCopy;
      e->value.n2c->nIds = nIds;
    }
    e->timeStamp = urNowP();
  } else {
    e = new (std::nothrow) URCacheObj;
    name2cred* n2c = nullptr;
    char* namesCopy = nullptr;
    if (e != nullptr && kind == URName) {
      n2c = static_cast<name2cred*>(malloc(sizeof(name2cred)));
      namesCopy = copyText(names);
    }
    // Nothing is linked until every allocation has succeeded. On failure the copies made before
    // the lock are freed here too, as no entry owns them yet.
    if (e == nullptr || (kind == URName && (n2c == nullptr || namesCopy == nullptr))) {
      delete e;
      free(n2c);
      free(namesCopy);
      free(credCopy);
      free(idsCopy);
      rc = E_NOMEM;
    } else {
      e->id = uid;
      e->kind = kind;
      e->timeStamp = urNowP();
      if (kind == URCred) {
        e->value.cred = credCopy;
      } else {
        *n2c = name2cred{namesCopy, nIds, idsCopy};
        e->value.n2c = n2c;
      }
      credCacheHT->insert(e);
    }
  }
  lock.releaseExclusive();
  return rc;
}

Errno UIDDomain::findCachedName2cred(const char* names, uint32_t** ids, uint32_t* nIds) {
  *ids = nullptr;
  *nIds = 0;
  if (credCacheHT == nullptr) return E_NOENT;
  lock.acquireShared();
  Errno rc = E_NOENT;
  if (URCacheObj* e = credCacheHT->find(URName, 0, names); e != nullptr) {
    // The stale entry is left alone: removing it would need the exclusive lock.
    if (urStale(e->timeStamp, urNowP(), urExpiry())) {
      rc = E_STALE;
    } else {
      const uint32_t n = e->value.n2c->nIds;
      *ids = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * (n > 0 ? n : 1)));
      if (*ids == nullptr) {
        rc = E_NOMEM;
      } else {
        if (n > 0) memcpy(*ids, e->value.n2c->ids, sizeof(uint32_t) * n);
        *nIds = n;
        rc = E_OK;
      }
    }
  }
  lock.releaseShared();
  return rc;
}

Errno UIDDomain::findCachedCred(uint32_t uid, ext_cred_t* out) {
  if (credCacheHT == nullptr) return E_NOENT;
  lock.acquireShared();
  Errno rc = E_NOENT;
  if (URCacheObj* e = credCacheHT->find(URCred, uid, nullptr); e != nullptr) {
    rc = e->isStale(urExpiry()) ? E_STALE : E_OK;
    // The copy is made while the lock is held, because cacheCred() frees the old credential on a
    // refresh.
    if (rc == E_OK) *out = *e->value.cred;
  }
  lock.releaseShared();
  return rc;
}

Errno UIDDomain::cacheIDMapping(uint32_t id, uint32_t mapped, const char* n, uint32_t kind) {
  if (idCacheHT == nullptr) return E_NOENT;
  char* copy = nullptr;
  if (kind == URUidName || kind == URGidName) {
    // A null name is stored as empty text, so a name entry always has a string and a null copy can
    // only mean lack of memory.
    copy = copyText(n != nullptr ? n : "");
    if (copy == nullptr) return E_NOMEM;
  }
  lock.acquireExclusive();
  Errno rc = E_OK;
  URCacheObj* e = idCacheHT->find(kind, id, nullptr);
  if (e == nullptr) {
    e = new (std::nothrow) URCacheObj;
    if (e == nullptr) {
      free(copy);
      rc = E_NOMEM;
    } else {
      e->id = id;
      e->kind = kind;
      // The entry is linked before its value is set; the exclusive lock hides it from readers
      // until the value and stamp below are in.
      idCacheHT->insert(e);
    }
  }
  if (rc == E_OK) {
    if (copy != nullptr) {
      // In a new entry this pointer is still null, which free() accepts.
      free(e->value.name);
      e->value.name = copy;
    } else {
      e->value.mapped = mapped;
    }
    e->timeStamp = urNowP();
  }
  lock.releaseExclusive();
  return rc;
}

// Only the first uid and first gid are used. If the gid's name fails to be stored, the uid's name
// stays cached.
Errno UIDDomain::cacheIDMappings(int nUids, int nGids, const uint32_t* uids, const uint32_t* gids,
                                 const char* names) {
  std::string uidName, gidName;
  if (nUids > 0 && nGids > 0) {
    if (!splitFirstLine(names, &uidName, &gidName)) return E_INVAL;
  } else if (nUids > 0) {
    uidName = names;
  } else {
    gidName = names;
  }
  dropFinalNewline(&uidName);
  dropFinalNewline(&gidName);
  Errno rc = E_OK;
  if (nUids > 0) rc = cacheIDMapping(uids[0], 0, uidName.c_str(), URUidName);
  if (rc == E_OK && nGids > 0) rc = cacheIDMapping(gids[0], 0, gidName.c_str(), URGidName);
  return rc;
}

Errno UIDDomain::findCachedIDs(int nUids, int nGids, const uint32_t* uids, const uint32_t* gids,
                               char** names) {
  *names = nullptr;
  if (idCacheHT == nullptr) return E_NOENT;
  // One reading of the clock serves both names, so they are judged at the same moment.
  const uint32_t now = urNowP(), expiry = urExpiry();
  std::string text;
  Errno rc = E_OK;
  lock.acquireShared();
  const struct {
    int n;
    const uint32_t* ids;
    uint32_t kind;
  } parts[] = {{nUids, uids, URUidName}, {nGids, gids, URGidName}};
  for (const auto& p : parts) {
    // The result is all or nothing: once the uid's name is absent or stale, the gid is not looked
    // up and no text is returned. A count of 0 skips its part.
    if (p.n == 0 || rc != E_OK) continue;
    URCacheObj* e = idCacheHT->find(p.kind, p.ids[0], nullptr);
    if (e == nullptr) rc = E_NOENT;
    else if (urStale(e->timeStamp, now, expiry)) rc = E_STALE;
    else text += std::string(e->value.name) + "\n";
  }
  lock.releaseShared();
  if (rc != E_OK) return rc;
  *names = strdup(text.c_str());
  return *names != nullptr ? E_OK : E_NOMEM;
}

Errno UIDDomain::findCachedID(uint32_t id, uint32_t* mapped, char** name, uint32_t kind) {
  if (idCacheHT == nullptr) return E_NOENT;
  lock.acquireShared();
  Errno rc = E_NOENT;
  if (URCacheObj* e = idCacheHT->find(kind, id, nullptr); e != nullptr) {
    rc = e->isStale(urExpiry()) ? E_STALE : E_OK;
    if (rc == E_OK && (kind == URUid || kind == URGid)) {
      *mapped = e->value.mapped;
    } else if (rc == E_OK) {
      // A refresh frees the cached text once the lock is released.
      *name = strdup(e->value.name != nullptr ? e->value.name : "");
      if (*name == nullptr) rc = E_NOMEM;
    }
  }
  lock.releaseShared();
  return rc;
}

// E_NOENT covers both a mapping that is switched off and an entry that is not there.
Errno UIDDomain::invalidateCachedMapping(uint32_t id, uint32_t kind) {
  URHashTab* t = tableFor(kind);
  if (t == nullptr) return E_NOENT;
  lock.acquireExclusive();
  const Errno rc = t->remove(kind, id);
  lock.releaseExclusive();
  return rc;
}

void UIDDomain::cleanCache() {
  const uint32_t now = urNowP(), expiry = urExpiry();
  lock.acquireExclusive();
  if (credCacheHT != nullptr) credCacheHT->cleanCache(now, expiry);
  if (idCacheHT != nullptr) idCacheHT->cleanCache(now, expiry);
  lock.releaseExclusive();
}

Errno UIDDomain::rebalance() {
  Errno rc = E_OK;
  lock.acquireExclusive();
  if (credCacheHT != nullptr) rc = credCacheHT->rebalance();
  // The id table is left as it is when growing the credential table fails.
  if (idCacheHT != nullptr && rc == E_OK) rc = idCacheHT->rebalance();
  lock.releaseExclusive();
  return rc;
}

void UIDDomain::dump(int level) {
  dprintf("  Name \"%s\"\n", name != nullptr ? name : "(NULL)");
  dprintf("  hold count %d CredCacheHT 0x%lX IDCacheHT 0x%lX\n", int(holdCount.load()),
          (unsigned long)credCacheHT, (unsigned long)idCacheHT);
  const uint32_t now = urNowP(), expiry = urExpiry();
  if (credCacheHT != nullptr) credCacheHT->dump(level, now, expiry);
  if (idCacheHT != nullptr) idCacheHT->dump(level, now, expiry);
}

// ---- the domains of the known clusters

void ClusterConfiguration::setupUidDomain(const char* domainName) {
  {
    // The mutex is released before the search, which takes the table mutex, and is taken again to
    // install the result.
    ThMutexHolder h(&ccMutex);
    if (uidDomain != nullptr) return;
  }
  UIDDomain* d = findUidDomainByName(domainName);
  if (d == nullptr) {
    Errno rc = E_OK;
    d = new (std::nothrow) UIDDomain(domainName, &rc);
    if (d == nullptr) rc = E_NOMEM;
    if (rc != E_OK) logShutdownCalled(1, __FILE__, __LINE__, rc, 0, 0);
  }
  ThMutexHolder h(&ccMutex);
  // Another thread may have installed a domain in between. EndUse() then gives up this reference:
  // a domain just made is deleted, a shared one loses the count the search added.
  if (uidDomain == nullptr)
    uidDomain = d;
  else
    UIDDomain::EndUse(d);
}

// The domain comes back with its use count raised, and the caller must keep that reference or pass
// it to EndUse(). A null name and an empty one count as equal.
UIDDomain* ClusterConfiguration::findUidDomainByName(const char* domainName) {
  const char* wanted = domainName != nullptr ? domainName : "";
  ThMutexHolder h(&SGTableMutex);
  for (int i = 0; i < nClusters; i++) {
    ClusterConfiguration* cc = ClusterTablePP[i];
    UIDDomain* d = cc != nullptr ? cc->uidDomain : nullptr;
    if (d == nullptr) continue;
    if (strcmp(d->name != nullptr ? d->name : "", wanted) == 0) {
      d->incUseCount();
      return d;
    }
  }
  return nullptr;
}

int ClusterConfiguration::getUidDomainLen() const {
  return uidDomain != nullptr && uidDomain->name != nullptr ? int(strlen(uidDomain->name)) : 0;
}
