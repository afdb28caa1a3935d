// A message table that must not compile, one per MSGTABLE_CASE; ctest runs
// the compiler over each and looks for the check that refused it.

#include "classes/zvcomm/MsgTable.h"

namespace {

enum : uint8_t { a = 0, b = 1, N = 2 };

#if defined(MSGTABLE_CASE_OutOfRange)
constexpr auto t =
    zvcMsgTable<N>({ZVC_MSG(a, nullptr, 0), ZVC_MSG(b, nullptr, 0), ZVC_MSG(N, nullptr, 0)});
#elif defined(MSGTABLE_CASE_ListedTwice)
constexpr auto t = zvcMsgTable<N>({ZVC_MSG(a, nullptr, 0), ZVC_MSG(a, nullptr, 0)});
#elif defined(MSGTABLE_CASE_Missing)
constexpr auto t = zvcMsgTable<N>({ZVC_MSG(b, nullptr, 0)});
#else
constexpr auto t = zvcMsgTable<N>({ZVC_MSG(b, nullptr, 0), ZVC_MSG(a, nullptr, 0)});
#endif

}  // namespace

const ZvcMsgDesc* table() { return t.data(); }
