/*
 * Expands one list of name and value pairs twice at compile time: once into the enumerators of
 * TraceId, and once into the array traceids::all, which holds the same values in the same order.
 * The static assertion at the end walks that array, so a clash of values stops the build of
 * whatever includes the header. A trace point is added by one new row in the list; the enum, the
 * array and the check follow from it.
 */
#pragma once
// The trace-point identifiers of the daemon and the module, one list: each
// identifier names one trace point, and no two points share one (checked
// below at compile time), so that a trace record always says where it was
// written. An identifier's high byte is its component, the next its source.

#include <cstdint>

// Each row but the last must end in a backslash. A remark inside the list has to use the
// slash-star form, because a line comment would run on through the backslash and swallow the rows
// after it. Rows need not ascend: TRC_OI_POOL_EXHAUSTED (0x3140B001) stands before
// TrcAllocSegInvalid (0x3140A001), and nothing here depends on the order.
#define ORVO_TRACE_IDS(X) \
  X(TRC_AUTH, 0x30312500u) \
  X(TrcAllocFailed, 0x30607001u) \
  X(TrcAddRegion, 0x30607002u) \
  X(TrcAddRegionFailed, 0x30607003u) \
  X(TrcFreeMutexFailed, 0x30607004u) \
  X(TrcAssignContig, 0x30607005u) \
  X(TrcAssignDiscontig, 0x30607006u) \
  X(TrcSubpoolLimit, 0x30607101u) \
  X(TrcSubpoolNoMem, 0x30607102u) \
  X(TrcSubpoolChunk, 0x30607103u) \
  X(TrcAddFailed, 0x30607201u) \
  X(TrcNewTable, 0x30607202u) \
  X(TRC_ID_CHECK_BUILD, 0x3060E001u) \
  X(TRC_ID_LOCK_TABLES, 0x3060E002u) \
  X(TRC_ID_REVOKE_TAB, 0x3060E003u) \
  X(TRC_ID_REVOKE_HANDBACK, 0x3060E004u) \
  X(TrcRegisterSeg, 0x3060E101u) \
  X(TrcSynchAttach, 0x3060E105u) \
  X(TRC_IO_RESIDUAL, 0x3061D001u) \
  X(TRC_CONSOLE_LINE, 0x30700809u) \
  X(TRC_DISKUID_GENERATE, 0x3070B001u) \
  X(TRC_THREAD_POOL_FULL, 0x3070CC20u) \
  X(TRC_THREAD_CREATE_FAILED, 0x3070CC21u) \
  X(TRC_THREAD_START, 0x3070CC22u) \
  X(TRC_SOCK_WRITE_FAILED, 0x3070CC30u) \
  X(TRC_SOCK_WRITEV_FAILED, 0x3070CC31u) \
  X(TrcCreated, 0x3070CD01u) \
  X(TrcOldSegment, 0x3070CD02u) \
  X(TrcTokenPiece, 0x3070CD03u) \
  X(TrcMapped, 0x3070CD10u) \
  X(TrcFatBitSet, 0x3070FB01u) \
  X(TrcFatBitSetDone, 0x3070FB02u) \
  X(TrcFatBitFound, 0x3070FB03u) \
  X(TRC_TLS, 0x30710700u) \
  X(TRC_ID_KTRACE, 0x3080C001u) /* the daemon's kernel trace line */ \
  X(TRC_MB_GETONE_END, 0x3090A001u) \
  X(TRC_MB_WORKER_START, 0x3090A002u) \
  X(TRC_MB_NO_HANDLER, 0x3090A003u) \
  X(TRC_HOLD, 0x30A0B001u) \
  X(TRC_HOLD_SG, 0x30A0B002u) \
  X(TRC_RELEASE, 0x30A0B003u) \
  X(TRC_RELEASE_SG, 0x30A0B004u) \
  X(TRC_MAP, 0x30A0B005u) \
  X(TRC_MB_USE_WAIT, 0x30A0B006u) \
  X(TRC_RECLAIM, 0x30A0C001u) \
  X(TRC_MOUNT_DETACH, 0x30A0D001u) \
  X(TRC_MOUNT_SET_INFO, 0x30A0D002u) \
  X(TRC_MOUNT_UNMOUNT, 0x30A0D003u) \
  X(TRC_MOUNT_REFUSED, 0x30A0D004u) \
  X(TRC_KQVS_ENTRY, 0x30A0E001u) \
  X(TRC_KQVS_EXIT, 0x30A0E002u) \
  X(TRC_KX_ASSERT, 0x30A0E101u) \
  X(TRC_KX_INVALIDATE, 0x30A0F001u) \
  X(TRC_KX_SNAP_INVALIDATE, 0x30A0F002u) \
  X(TRC_KX_VFS_TRANSITION, 0x30A0F003u) \
  X(TRC_VINFO_LOCK, 0x30A15001u) \
  X(TRC_VINFO_UNLOCK, 0x30A15002u) \
  X(TRC_VINFO_CLEANUP, 0x30A15003u) \
  X(TRC_VFS_SLOT_MAPPED, 0x30A16001u) \
  X(TRC_VFS_MOUNT, 0x30A16002u) \
  X(TRC_VFS_UNMOUNT, 0x30A16003u) \
  X(TRC_VFS_FLUSH, 0x30A16004u) \
  X(TRC_OI_POOL_EXHAUSTED, 0x3140B001u) \
  X(TrcAllocSegInvalid, 0x3140A001u) \
  X(TRC_SCN_ADD, 0x3A81C001u) \
  X(TRC_SCN_REAPED, 0x3A81C002u) \
  X(TRC_SCN_NOT_FOUND, 0x3A81C003u) \
  X(TRC_MSGQ_CREATED, 0x3A82D001u) \
  X(TRC_MSGQ_STALE_SHUTDOWN, 0x3A82D002u) \
  X(TRC_MSGQ_STALE_COMMAND, 0x3A82D003u) \
  X(TRC_MSGQ_UNKNOWN_KIND, 0x3A82D004u) \
  X(TRC_MSGQ_SHORT, 0x3A82D005u) \
  X(TRC_MSGQ_NO_CLOSE, 0x3A82D006u) \
  X(TRC_MSGQ_COMMSTATE, 0x3A82D007u) \
  X(TRC_MSGQ_TOO_LONG, 0x3A82D008u) \
  X(TRC_MSGQ_READER_END, 0x3A82D009u) \
  X(TRC_STARTUP, 0x3A850001u) \
  X(TRC_DAEMON_START, 0x3A850002u) \
  X(TRC_CMD_CONNECT_FAILED, 0x3A860001u) \
  X(TRC_CMD_DONE, 0x3A860002u) \
  X(TRC_CLEANUP_STEP, 0x3A870001u) \
  X(TRC_SIG_ERROR, 0x3A880001u) \
  X(TRC_SIG_STOP, 0x3A880002u) \
  X(TRC_SIG_NOOP, 0x3A880003u) \
  X(TRC_QVSINIT_STEP, 0x3D130001u) \
  X(TRC_SYNCFILE_KEY, 0x3D130002u) \
  X(TRC_SYNCFILE_FAILED, 0x3D130003u) \
  X(TRC_TRAVERSAL_REFUSED, 0x70B00001u) \
  X(TRC_TRASH_TAKEOVER, 0x70B00002u) \
  X(TRC_LAST_NOT_OWNER, 0x70B00003u) \
  X(TRC_TRASH_DOMAIN, 0x70B10001u) \
  X(TRC_CT_ACQUIRE, 0x70B20001u) \
  X(TRC_CT_RESET, 0x70B20002u) \
  X(TRC_CT_REVOKE_ANSWER, 0x70B20003u) \
  X(TRC_CT_FLAGS, 0x70B20004u) \
  X(TRC_STACK_WAIT, 0x70B30001u) \
  X(TRC_BTN_NODE, 0x70B40001u) \
  X(TRC_DELETE_DOMAIN_SEND, 0x70D00001u) \
  X(TRC_DELETE_DOMAIN_REPLY, 0x70D00002u) \
  X(TRC_CLEANUP_PHASE, 0x70D10001u)

// Unscoped with a fixed 32-bit base, so a name converts to uint32_t without a cast and values with
// the top bit set would still fit. The compiler rejects a repeated name by itself, but it accepts
// two names of equal value, which is why the check below exists.
enum TraceId : uint32_t {
#define ORVO_TRACE_ID_VALUE(name, value) name = value,
  ORVO_TRACE_IDS(ORVO_TRACE_ID_VALUE)
#undef ORVO_TRACE_ID_VALUE
};

namespace traceids {
// An enum cannot be iterated, so the values are laid out once more as an array for the check to
// loop over.
constexpr uint32_t all[] = {
#define ORVO_TRACE_ID_ROW(name, value) value,
    ORVO_TRACE_IDS(ORVO_TRACE_ID_ROW)
#undef ORVO_TRACE_ID_ROW
};
// Each value is counted against the whole list, itself included: a unique one gives n == 1, one
// used by two rows gives n == 2 and ends the search.
constexpr bool distinct() {
  for (uint32_t a : all) {
    int n = 0;
    for (uint32_t b : all) n += a == b;
    if (n != 1) return false;
  }
  return true;
}
}  // namespace traceids
static_assert(traceids::distinct(), "two trace points share an identifier");
