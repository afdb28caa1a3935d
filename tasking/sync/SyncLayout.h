#pragma once
// The x86_64 layout of the synchronisation records that daemon and module
// threads share, and the offsets that the other side relies on.

#include <cstddef>

#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"
#include "tasking/sync/ThSXLock.h"

static_assert(sizeof(BaseMutexClass) == 32);
static_assert(sizeof(ThMutex) == 32 && sizeof(StaticThMutex) == sizeof(ThMutex));
static_assert(offsetof(BaseMutexClass, lockWord) == 0);
static_assert(offsetof(BaseMutexClass, name) == 4);
static_assert(offsetof(BaseMutexClass, mutexEventWordP) == 8);
static_assert(offsetof(BaseMutexClass, prev) == 16);
static_assert(offsetof(BaseMutexClass, next) == 24);
static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);

static_assert(sizeof(ThCond) == 24 && sizeof(StaticThCond) == sizeof(ThCond));
static_assert(offsetof(BaseCondvarClass, name) == 0);
static_assert(offsetof(BaseCondvarClass, waitCount) == 2);
static_assert(offsetof(BaseCondvarClass, mutex) == 8);
static_assert(offsetof(BaseCondvarClass, condvarEventWordP) == 16);

static_assert(offsetof(ThSXLock, next) == 0);
static_assert(offsetof(ThSXLock, prev) == 8);
static_assert(offsetof(ThSXLock, shareCount) == 16);
static_assert(offsetof(ThSXLock, weakExclHolder) == 24);
static_assert(offsetof(ThSXLock, exclHolder) == 32);
static_assert(offsetof(ThSXLock, mutex) == 40);
static_assert(offsetof(ThSXLock, cond) == 72);
static_assert(sizeof(ThSXLock) == 96);
