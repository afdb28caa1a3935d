/*
 * Keeps one segment's count of free inodes and passes changes on to the server. init leaves the
 * count unknown, initIAllocClient reads it from the segment, and later updates only add to it, so
 * the read has to come first. Each change is made under the mutex, and the server is told after
 * its release. The server slot is looked at anew each time, and an empty one is skipped.
 */
#include "fs/allocmgr/IAllocMgr.h"

#include "classes/basic/LogAssert.h"
#include "fs/allocmgr/AllocMgrServer.h"

IAllocMgr::IAllocMgr() : mutex(MutexNameInodeAllocationManager) {}

IAllocMgr::~IAllocMgr() = default;

Errno IAllocMgr::init(IAllocSegmentView* seg, AllocMgrServer** server) {
  ThMutexHolder h(&mutex);
  segment = seg;
  serverSlot = server;
  modified = 0;
  freeInodes = -1;
  time = HiResTime::now();
  return E_OK;
}

void IAllocMgr::listAdd() {
  AllocMgrServer* s = serverSlot != nullptr ? *serverSlot : nullptr;
  if (s == nullptr || segment == nullptr) return;
  s->add_to_interesting_list(segment->iallocSegmentNo(), segment->iallocRegionNo(), 0);
}

Errno IAllocMgr::initIAllocClient() {
  Errno rc;
  {
    ThMutexHolder h(&mutex);
    int n = 0;
    rc = segment->getNumberOfFreeInodes(&n);
    if (rc != E_OK) {
      freeInodes = -1;
      modified = 0;
      return rc;
    }
    freeInodes = n;
    modified = 1;
    time = HiResTime::now();
  }
  listAdd();
  return E_OK;
}

// Only zero or nonzero matters: 3 still takes one inode off the count.
void IAllocMgr::updateClient(uint32_t allocated) { updateClientDelta(allocated ? -1 : 1); }

void IAllocMgr::updateClientDelta(int32_t delta) {
  {
    ThMutexHolder h(&mutex);
    LOGASSERT(segment->holdsAllocToken());
    freeInodes += delta;
    modified = 1;
    time = HiResTime::now();
  }
  if (AllocMgrServer* s = serverSlot != nullptr ? *serverSlot : nullptr)
    s->addLocalInodeActivity(delta);
  listAdd();
}

void iallocMgrReadCount(IAllocMgr* m, int32_t* free, HiResTime* time) {
  ThMutexHolder h(&m->mutex);
  *free = m->freeInodes;
  *time = m->time;
}
