#pragma once
// A walk over every token of a domain's server table, for the passes that
// clean tokens up (teardown, failure cleanup).

#include "lockmgr/CacheObj.h"
#include "lockmgr/SharedHashTabTraversal.h"
#include "tm/TokenClass.h"
#include "tm/TokenServer.h"

// Each token of the table in turn, held, with the class lock released and
// its tMutex taken; the class lock is held again around each step. fn
// returns the number of client records it removed, whose holds go back.
// The class lock is held (once) by the caller.
template <class Fn>
void forEachToken(TokenClass* tc, Fn fn) {
  TokenHashTable* table = tc->hashTable;
  if (table == nullptr) return;
  for (Token* t = table->FirstTrash(0); t != nullptr; t = table->NextTrash()) {
    t->tHold();
    tc->tcUnlock();
    t->tLock();
    const int removed = fn(t);
    t->tUnlock();
    tc->tcLock();
    for (int i = 0; i < removed; i++) t->tRelease(tc);
    t->tRelease(tc);
  }
  table->LastTrash();
}

// Every sub-token of the token made stable with its waiters on their way
// (a byte-range one's tree hold given back) and its client list emptied;
// the token's mutex held. The records removed, for forEachToken.
int cleanEveryRecordM(TokenClass* tc, Token* t);

class CacheObj;
class SharedHashTab;

// A scratch object of the File class for a walk of the cached objects
// (SharedHashTabTraversal) to expand compacted entries into; null when the
// class has no operations in this process. *table the class's table.
CacheObj* newScratch(SharedHashTab** table);
void freeScratch(SharedHashTab* table, CacheObj* scratch);
// After a step of that walk on obj: when it was the scratch object, the
// byte-range states expanded into it go.
void cleanScratch(CacheObj* obj, CacheObj* scratch);

// Each client token this node caches for the domain, once (a byte-range
// token's ranges are not walked), with a scratch object lent to the walk:
// fn(object, token), the object's mutex not held.
template <class Fn>
void forEachClientToken(TokenClass* tc, Fn fn) {
  SharedHashTab* fileTable = nullptr;
  CacheObj* scratch = newScratch(&fileTable);
  {
    SharedHashTabTraversal walk(tc);
    CacheObj* obj = nullptr;
    ClientToken* token = nullptr;
    uint64_t rangeCursor = 0;
    while (walk.nextTokenP(&obj, &token, &rangeCursor, scratch) == E_OK) {
      fn(obj, token);
      cleanScratch(obj, scratch);
    }
  }
  freeScratch(fileTable, scratch);
}
