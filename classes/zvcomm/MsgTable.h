#pragma once
// The form in which every service writes its message table, and the one way
// a handler refuses a peer's bad message.
//
// Numbers. A service keeps the numbers of its message types in one header
// of its own, as an unscoped enum whose last entry is the count:
//
//   constexpr uint16_t CC_SERVICE = 1;
//   enum CCMsgType : uint8_t { ccMsgPing = 0, ..., ccMsgExpelPrintMsg = 30, CC_NTYPES };
//
// Table. Its table is written as rows keyed by type, in any order, and
// turned into the registry's form (one ZvcMsgDesc per type, indexed by type)
// when it compiles:
//
//   constinit ZvcMsgTable<CC_NTYPES> ccMsgTable = zvcMsgTable<CC_NTYPES>({
//       ZVC_MSG(ccMsgPing, ClusterConfiguration::CCHandleMsg, 0),
//       ZVC_MSG(ccMsgDiskLease, ..., ZVC_FLAG_FAILED_OK | ZVC_FLAG_BEFORE_JOIN),
//       ...});
//   zvcRegisterService(CC_SERVICE, 1, ccMsgTable);
//
// A type at or past the count, a type listed twice, or a type left out
// (unless the table names the text that unlisted types carry) does not
// compile: the error names the check (zvcTableTypeOutOfRange,
// zvcTableTypeListedTwice, zvcTableTypeMissing). A row's name is the text of
// its type's enumerator, so that the table and the header cannot name a
// type differently. The same builder keys any other per-type table of a
// service (zvcKeyedTable), such as a dispatcher's table of member handlers.
//
// Refusal. A handler that finds a peer's message malformed (a length short
// of what it announces, a count out of range, a field no peer may send, a
// role the sender does not hold) returns zvcRefuse(ctx, what): the refusal
// is logged with the message's name and its sender, and the error becomes
// the handler's result, which the RPC layer sends back. A bad reply to a
// request of ours is logged the same way with zvcRefuseReply. Neither ever
// stops the daemon. A peer cannot flood the log: of each cause (what, where,
// the message and its node) the first in a minute is logged, the others of
// the minute are counted into one summary entry after it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <source_location>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "classes/zvcomm/ServiceRegister.h"

// A row of a keyed table: the type and what the table holds for it.
template <typename Entry>
struct ZvcKeyedRow {
  uint8_t type;
  Entry entry;
};

// Reached only while a table is built at compile time, where a call of a
// function that is not constexpr is the error that names the fault.
void zvcTableTypeOutOfRange();
void zvcTableTypeListedTwice();
void zvcTableTypeMissing();

// The entries indexed by type. Unlisted types get fill when allowGaps is
// set; otherwise every type below N must be listed.
template <typename Entry, size_t N, size_t K>
consteval std::array<Entry, N> zvcKeyedTable(const ZvcKeyedRow<Entry> (&rows)[K], bool allowGaps,
                                             Entry fill) {
  std::array<Entry, N> table{};
  std::array<bool, N> listed{};
  for (const ZvcKeyedRow<Entry>& r : rows) {
    if (r.type >= N) zvcTableTypeOutOfRange();
    if (listed[r.type]) zvcTableTypeListedTwice();
    listed[r.type] = true;
    table[r.type] = r.entry;
  }
  for (size_t t = 0; t < N; t++) {
    if (listed[t]) continue;
    if (!allowGaps) zvcTableTypeMissing();
    table[t] = fill;
  }
  return table;
}

using ZvcMsgRow = ZvcKeyedRow<ZvcMsgDesc>;
template <size_t N>
using ZvcMsgTable = std::array<ZvcMsgDesc, N>;

// One row of a message table: the type's enumerator, its handler (nullptr
// when it has none) and its handler flags.
#define ZVC_MSG(type, handler, flags)                \
  ZvcMsgRow {                                        \
    (type), ZvcMsgDesc { (handler), #type, (flags) } \
  }

// Every type below N listed.
template <size_t N, size_t K>
consteval ZvcMsgTable<N> zvcMsgTable(const ZvcMsgRow (&rows)[K]) {
  return zvcKeyedTable<ZvcMsgDesc, N>(rows, false, ZvcMsgDesc{nullptr, nullptr, 0});
}
// Types not listed have no handler and carry the name unlisted.
template <size_t N, size_t K>
consteval ZvcMsgTable<N> zvcMsgTable(const ZvcMsgRow (&rows)[K], const char* unlisted) {
  return zvcKeyedTable<ZvcMsgDesc, N>(rows, true, ZvcMsgDesc{nullptr, unlisted, 0});
}

template <size_t N>
Errno zvcRegisterService(uint16_t service, uint16_t version, const ZvcMsgTable<N>& table) {
  static_assert(N <= MAX_MSG_TYPES, "a service has at most MAX_MSG_TYPES message types");
  return zvcRegisterService(service, version, uint8_t(N), table.data());
}

struct RpcContext;

// Logs that the message of ctx was refused (what was wrong with it) and
// returns err, the handler's result.
Errno zvcRefuse(const RpcContext* ctx, const char* what, Errno err = E_INVAL,
                std::source_location where = std::source_location::current());
// Logs that the reply of node `from` to our message (service, type) was
// refused; detail is a number that shows what was wrong (a length, a
// status). Returns err.
Errno zvcRefuseReply(NodeAddr from, uint16_t service, uint8_t type, const char* what,
                     int32_t detail = 0, Errno err = E_INVAL,
                     std::source_location where = std::source_location::current());
// Logs the summaries of a minute that has ended: the transport's receiver
// calls it every few seconds, and every refusal does.
void zvcRefusalSummaries();
