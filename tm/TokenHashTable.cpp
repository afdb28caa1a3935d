/*
 * Keeps tokens in doubly linked bucket chains, found by a short key that tokenKeyOf builds and
 * TokenHashFunc folds to a bucket index. A walk uses the one cursor of the table: a First call
 * places it, stepFrom looks for a bucket with tokens, and the Next calls hand tokens out from it.
 * FirstObjTid and FirstTrash record the calling thread as owner, and the plain walks of other
 * threads then get null until the owner gives the table up. No mutex is taken here, so exclusion
 * has to come from the caller.
 */
#include <cstring>

#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "pagemgr/StoragePool.h"
#include "tasking/threads/Thread.h"
#include "tm/TokenServer.h"

namespace {

constexpr uint32_t FirstBuckets = 32768;
constexpr uint32_t FirstShift = 15;
constexpr uint32_t SmallestHalving = 1024;

// The owner of no traversal: an address no thread has.
char noOwnerMark;
Thread* const NoOwner = reinterpret_cast<Thread*>(&noOwnerMark);

uint32_t word(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

thread_local char ownMark;

}  // namespace

// A thread without a Thread object is known by the address of its own thread-local byte. Use the
// result for comparison only, since no Thread lies behind it in that case.
Thread* tmCurrentThread() {
  Thread* t = Thread::currentThP();
  return t != nullptr ? t : reinterpret_cast<Thread*>(&ownMark);
}

void* tokenAlloc(size_t size) {
  StoragePool* pool = storagePool(TokenPoolId);
  return pool != nullptr ? pool->shAlloc(static_cast<int>(size), mdLong, muTmTokens) : nullptr;
}

void tokenFree(void* p) {
  if (p != nullptr) storagePool(TokenPoolId)->shFree(p, muTmTokens);
}

// key[0] and key[1] are left out, so two ids that differ only there count as the same token.
void tokenKeyOf(const TokenID_t* id, uint8_t out[TokenKeyBytes]) {
  memcpy(out, &id->key[2], 4);
  memcpy(out + 4, &id->key[3], 4);
  out[8] = id->majType;
  out[9] = id->minType;
}

bool TokenCompare(const TokenID_t* id, const Token* t) {
  uint8_t k[TokenKeyBytes];
  tokenKeyOf(id, k);
  return memcmp(k, t->key, TokenKeyBytes) == 0;
}

// Doubles the bucket count until it covers n: 50000 gives 65536 and shift 16. When memory is short
// the count is halved again, 2048 being the last size tried. The count must stay a power of two,
// because TokenHashFunc needs mask and shift to match it.
TokenHashTable::TokenHashTable(int n)
    : thtBucketsPP(nullptr), cursor(nullptr), thtCurIndex(0), thtThreadP(NoOwner),
      count(FirstBuckets), mask(0), shift(FirstShift) {
  while (count < static_cast<uint32_t>(n > 0 ? n : 0) && count < 0x40000000u) {
    count <<= 1;
    shift++;
  }
  for (;;) {
    thtBucketsPP = static_cast<Token**>(tokenAlloc(count * sizeof(Token*)));
    if (thtBucketsPP != nullptr || count / 2 <= SmallestHalving) break;
    count >>= 1;
    shift--;
  }
  LOGASSERT(thtBucketsPP != NULL);
  mask = count - 1;
  for (uint32_t i = 0; i < count; i++) thtBucketsPP[i] = nullptr;
}

// Frees the bucket array alone; tokens still linked are not touched.
TokenHashTable::~TokenHashTable() { tokenFree(thtBucketsPP); }

// Folds the bits above the mask back in until the value is a valid index. With 32768 buckets,
// 0x18001 becomes 3 ^ 1 = 2.
uint32_t TokenHashTable::TokenHashFunc(const uint8_t key[TokenKeyBytes]) const {
  uint16_t types;
  memcpy(&types, key + 8, 2);
  uint32_t h = word(key) ^ word(key + 4) ^ types;
  while ((h & ~mask) != 0) h = (h >> shift) ^ (h & mask);
  return h;
}

Token* TokenHashTable::thtLocate(const TokenID_t* id) const {
  uint8_t k[TokenKeyBytes];
  tokenKeyOf(id, k);
  for (Token* t = thtBucketsPP[TokenHashFunc(k)]; t != nullptr; t = t->next)
    if (memcmp(k, t->key, TokenKeyBytes) == 0) return t;
  return nullptr;
}

// Does not look for an equal key. The token goes to the head of its chain, so a walk already
// inside this bucket does not meet it.
void Token::tHash(TokenHashTable* table) {
  Token*& head = table->thtBucketsPP[table->TokenHashFunc(key)];
  prev = nullptr;
  next = head;
  if (head != nullptr) head->prev = this;
  head = this;
}

// The cursor is the token to be handed out next, so it must move on before the links are cleared.
// A token without prev is taken for the head and its bucket is computed again, so the key must not
// change while it is hashed.
void Token::tUnhash(TokenHashTable* table) {
  // A traversal that returned this token last goes on from its successor.
  if (table->cursor == this) table->cursor = next;
  if (prev != nullptr)
    prev->next = next;
  else
    table->thtBucketsPP[table->TokenHashFunc(key)] = next;
  if (next != nullptr) next->prev = prev;
  next = prev = nullptr;
}

bool TokenHashTable::ownedByOther() const {
  return thtThreadP != NoOwner && thtThreadP != tmCurrentThread();
}

// Without acrossBuckets only bucket i is tried. At the end the index stays at count, so further
// NextObj calls keep returning null.
Token* TokenHashTable::stepFrom(uint32_t i, bool acrossBuckets) {
  for (; i < count; i++) {
    if (Token* t = thtBucketsPP[i]) {
      thtCurIndex = static_cast<int32_t>(i);
      cursor = t->next;
      return t;
    }
    if (!acrossBuckets) break;
  }
  thtCurIndex = static_cast<int32_t>(i < count ? i : count);
  cursor = nullptr;
  return nullptr;
}

Token* TokenHashTable::FirstObj(int i) {
  if (ownedByOther()) {
    TRACE(TRC_TM, 1, TRC_TRAVERSAL_REFUSED, static_cast<uint32_t>(i));
    return nullptr;
  }
  return stepFrom(static_cast<uint32_t>(i), false);
}

Token* TokenHashTable::FirstObjTid(int i) {
  if (ownedByOther()) {
    TRACE(TRC_TM, 1, TRC_TRAVERSAL_REFUSED, static_cast<uint32_t>(i));
    return nullptr;
  }
  thtThreadP = tmCurrentThread();
  return stepFrom(static_cast<uint32_t>(i), false);
}

Token* TokenHashTable::NextObj() {
  if (ownedByOther()) return nullptr;
  if (Token* t = cursor) {
    cursor = t->next;
    return t;
  }
  return stepFrom(static_cast<uint32_t>(thtCurIndex) + 1, true);
}

// Stays in the current bucket: null means the end of this chain, not of the table.
Token* TokenHashTable::NextObjInd() {
  if (ownedByOther()) return nullptr;
  Token* t = cursor;
  if (t != nullptr) cursor = t->next;
  return t;
}

void TokenHashTable::LastObjTid() {
  if (thtThreadP == tmCurrentThread())
    thtThreadP = NoOwner;
  else
    TRACE(TRC_TM, 1, TRC_LAST_NOT_OWNER, static_cast<uint32_t>(thtCurIndex));
}

// Takes the walk over even from another owner, whose NextObj then returns null.
Token* TokenHashTable::FirstTrash(int i) {
  if (ownedByOther()) TRACE(TRC_TM, 1, TRC_TRASH_TAKEOVER, static_cast<uint32_t>(i));
  thtThreadP = tmCurrentThread();
  return stepFrom(static_cast<uint32_t>(i), true);
}

Token* TokenHashTable::NextTrash() {
  LOGASSERT_DATA(thtThreadP == tmCurrentThread(),
                 "NextTrash: tName %s current Thread %s thtCurIndex %d next 0x%lX", "trash",
                 "current", thtCurIndex, reinterpret_cast<unsigned long>(cursor));
  if (Token* t = cursor) {
    cursor = t->next;
    return t;
  }
  return stepFrom(static_cast<uint32_t>(thtCurIndex) + 1, true);
}

void TokenHashTable::LastTrash() {
  LOGASSERT_DATA(thtThreadP == tmCurrentThread(),
                 "LastObj: tName %d current Thread %d thtCurIndex %d next 0x%lX", 0, 0,
                 thtCurIndex, reinterpret_cast<unsigned long>(cursor));
  thtThreadP = NoOwner;
}

// Without held the token may be gone, so its address is only compared with the chain and never
// followed. Null then means either the last token or one no longer in bucket i.
Token* TokenHashTable::thtFindNext(int i, Token* token, bool held) {
  if (token == nullptr) return thtBucketsPP[i];
  if (held) return token->next;
  for (Token* t = thtBucketsPP[i]; t != nullptr; t = t->next)
    if (t == token) return t->next;
  return nullptr;
}
