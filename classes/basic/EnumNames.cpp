/*
 * Maps integer codes to constant texts through tables built at compile time and one shared search.
 * The ENUM_NAMES macro writes one function for each enumeration, with its own table, and passes
 * that table to lookup; lockmodeToString and reasonToString do the same with tables at namespace
 * scope. Share modes bypass the search: their texts are composed by the compiler and picked by
 * offset. A miss yields a text with a fixed prefix, which enumNameOr later recognises. No data
 * here changes at run time, so the functions can be called in any order and from several threads
 * at once.
 */
#include "classes/basic/EnumNames.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>

namespace {

// The start shared by the texts returned for a miss, both spaces included. The literals in
// ENUM_NAMES, lockmodeToString and reasonToString spell it out again, because adjacent string
// literals can be joined by the compiler and an array cannot. Change all of them together, or
// enumNameOr stops recognising a miss and passes the unknown text on as if it were a name.
constexpr char UnknownPrefix[] = "Unknown  ";

// One table row. It stays a plain aggregate so that rows can be written as {3, "hot"} and whole
// tables can be constant expressions, which the static assertions need.
struct EnumName {
  // A plain int rather than an enumeration type, so that one lookup serves all the tables and a
  // number outside the enumeration can still be passed in and reported.
  int value;
  // Points at a string literal in the table rows, so it lives as long as the program and is not
  // freed. It is null only in the temporary key that lookup builds for its search.
  const char* name;
};

// Strictly less, as the standard algorithms require of an ordering. The assertions and the binary
// search use this same function, so the order that is proved at compile time is the order the
// search depends on. Names take no part, which is why a key with a null name can be compared. It
// is constexpr because static_assert calls it.
constexpr bool byValue(const EnumName& a, const EnumName& b) { return a.value < b.value; }

// Tables are sorted by value. A dense table is indexed directly; the search
// covers the sparse ones.
const char* lookup(std::span<const EnumName> table, int value, const char* unknown) {
  // The place the row would have if the values ran on from the first row without a gap. Starting
  // from the first value, not from 0, lets a table that begins at 30 be indexed too: 32 gives 2.
  // The cast comes before the subtraction, so where long is wider than int even the most negative
  // value cannot overflow. The table must have at least one row, because front() reads it.
  long index = static_cast<long>(value) - table.front().value;
  // The two bounds are tested before the row is read, so the order of the conditions matters. The
  // last one proves the guess, since a gap shifts later rows. In the inodestatus table, with
  // values 0, 1, 3, 5 and 7, the value 3 leads to index 3, which holds 5; the guess is dropped and
  // the search below takes over. The value 1 leads to index 1 and is returned at once.
  if (index >= 0 && index < static_cast<long>(table.size()) && table[index].value == value)
    return table[index].name;
  // Finds the first row whose value is not below the one sought. This needs ascending order; in an
  // unsorted table it could miss a row that exists. For zvfattrcmd the value 20 guesses index 10,
  // which holds 28, and the search then finds 20 at index 4.
  auto it = std::lower_bound(table.begin(), table.end(), EnumName{value, nullptr}, byValue);
  // The end test must come first, because a value above the last row leaves no row to read. A
  // value in a gap stops at the next larger row: for mnodestatus, 3 stops at 4, so the equality
  // test fails and the unknown text is returned. A value below the first row stops at that first
  // row and fails in the same way.
  return it != table.end() && it->value == value ? it->name : unknown;
}

}  // namespace

// Defines one function named after E with its table inside. The parameter list is variadic because
// braces do not shield commas from the preprocessor, so each row arrives as several arguments. The
// table is static constexpr: it is built once by the compiler, and the returned pointers stay
// valid after the call. A row out of order stops the build instead of making the search miss.
// Equal neighbours do not trip the assertion, so give each value a single row. The unknown text is
// joined from two literals and needs no buffer.
#define ENUM_NAMES(E, ...)                                                     \
  const char* E##ToString(int value) {                                         \
    static constexpr EnumName table[] = {__VA_ARGS__};                         \
    static_assert(std::is_sorted(std::begin(table), std::end(table), byValue)); \
    return lookup(table, value, "Unknown  " #E);                               \
  }
// Rows are the number first, then the text to print. For a new value, add the row at its place in
// numeric order; gaps and a first value other than 0 are allowed, and lookup needs no change.
// Traced for this table: 3 gives index 3 and "hot", while 7 is past the seven rows, the search
// reaches the end, and the result is "Unknown  BufferQueue_t".
ENUM_NAMES(BufferQueue_t,
    {0, "none"}, {1, "free"}, {2, "cold"}, {3, "hot"}, {4, "prefetch"}, {5, "noSteal"},
    {6, "done"})
ENUM_NAMES(BufferType,
    {0, "unknown"}, {1, "free"}, {2, "metadata"}, {3, "temp"}, {4, "diskDesc"}, {5, "sgDesc"},
    {6, "data"}, {7, "indBlock"}, {8, "inode"}, {9, "LLdata"}, {10, "LLIndBlock"},
    {11, "LLInode"}, {12, "allocSeg"}, {13, "iallocRegion"}, {14, "logData"}, {15, "logDesc"},
    {16, "logRecovBuf"}, {17, "logWrapBuf"}, {18, "iscanBuf"})
ENUM_NAMES(CompoundKind,
    {0, "single record"}, {1, "begin compound record"}, {2, "continue compound record"},
    {3, "end compound record"})
ENUM_NAMES(EventsExporter,
    {0, "appendExporterEvent"}, {1, "addToList"}, {2, "remFromList"}, {3, "constructReadSelList"},
    {4, "handleClientRequest"}, {5, "retrieveCachedBytes"}, {6, "storeCachedBytes"},
    {7, "setIOError"}, {8, "dump"}, {9, "destructor"}, {10, "sendHandlerBody"})
ENUM_NAMES(LogStatus,
    {0, "state_unknown"}, {1, "available"}, {2, "recovering"}, {3, "in use"})
ENUM_NAMES(NodeStatus,
    {0, "unknown"}, {1, "down"}, {2, "up"}, {3, "failed"})
ENUM_NAMES(SGException,
    {0, "sgExceptionLocalPanic"}, {1, "sgExceptionForcedUnmount"},
    {2, "sgExceptionRemoteFailure"}, {3, "sgExceptionQuiesceResign"},
    {4, "sgExceptionQuiesceQuota"}, {5, "sgExceptionEndUse"}, {6, "sgExceptionLogAlmostFull"},
    {7, "sgExceptionLogBufferFull"}, {8, "sgExceptionPhase2Recovery"},
    {9, "sgExceptionRedriveOnLease"})
ENUM_NAMES(SGStatus,
    {0, "state_unknown"}, {1, "needs_recovery"}, {2, "recovering_phase1"},
    {3, "recovering_phase2"}, {4, "recovering_phase3"}, {5, "recovery_failed"}, {6, "recovered"})
ENUM_NAMES(accessPattern,
    {0, "random"}, {1, "seq"}, {2, "strided"}, {3, "fuzzySeq"}, {4, "userDefined"},
    {5, "dsAgent"})
ENUM_NAMES(brmode,
    {0, "nl"}, {1, "ro"}, {2, "xw"}, {3, "sx"})
ENUM_NAMES(diskop,
    {0, "read"}, {1, "write"})
ENUM_NAMES(dsMode,
    {0, "notDS"}, {1, "enterP1DS"}, {2, "enterP2DS"}, {3, "inDS"}, {4, "exitingDS"})
ENUM_NAMES(gpdStatus,
    {0, "gpdNoQuorum"}, {1, "gpdIdle"}, {2, "gpdNull"}, {3, "gpdJoin"}, {4, "gpdLeave"},
    {5, "gpdAttr"})
ENUM_NAMES(gpnStatus,
    {0, "none"}, {1, "Joining"}, {2, "Joined"}, {3, "Leaving"})
ENUM_NAMES(gpnTrans,
    {0, "none"}, {1, "JoinWait"}, {2, "LeaveWait"}, {3, "Leave+Join"})
ENUM_NAMES(ineligibilityReason,
    {0, "none"}, {1, "logicalEOF"}, {2, "fileEOF"}, {3, "largeWrite"}, {4, "hole"},
    {5, "noPreSpecs"}, {6, "predictShortSeq"})
ENUM_NAMES(inodestatus,
    {0, "DELETED"}, {1, "USERFILE"}, {3, "RESERVED"}, {5, "LOGFILE"}, {7, "SNAPLINK"})
ENUM_NAMES(llcStatus,
    {0, "init"}, {1, "connecting"}, {2, "connected"}, {3, "broken"})
ENUM_NAMES(mnodestatus,
    {1, "not mnode"}, {2, "becoming mnode"}, {4, "active mnode"})
ENUM_NAMES(objclass,
    {0, "None"}, {1, "Test"}, {2, "File"}, {3, "Data"}, {4, "Alloc"}, {5, "InodeAlloc"},
    {6, "IndBlock"}, {7, "AllocReg"})
ENUM_NAMES(objstatus,
    {0, "valid"}, {1, "invalid"}, {2, "uninitialized"})
ENUM_NAMES(objtype,
    {0, "None"}, {1, "Test"}, {2, "Inode"}, {3, "Mnode"}, {4, "DMAPI"}, {5, "SMBOpen"},
    {6, "SMBOpLk"}, {7, "BR"}, {8, "Fcntl"}, {9, "Data"}, {10, "Alloc"}, {11, "InodeAlloc"},
    {12, "IndBlock"})
ENUM_NAMES(prefetchStrategy,
    {0, "none"}, {1, "blockUp"}, {2, "blockDown"}, {3, "exact"}, {4, "userDefined"})
ENUM_NAMES(retObjType,
    {0, "RETURNABLE_OBJECT"}, {1, "COPYSET_OBJECT"}, {2, "RETURNABLE_RANGE"},
    {3, "RETURNABLE_HOLDERSET"}, {4, "RETURNABLE_MULTIACQUIRE"}, {5, "RETURNABLE_MNODE"},
    {6, "RETURNABLE_SEQ"}, {7, "COPYSET_REVOKE_OBJECT"}, {8, "RETURNABLE_RANGE_REVOKE"})
ENUM_NAMES(smbCommand,
    {0, ""}, {1, "Acquire"}, {2, "Release"}, {4, "Disengage"}, {8, "Modify"})
ENUM_NAMES(state,
    {0, "STABLE"}, {1, "ACQUIRING"}, {2, "RELINQUISHING"}, {3, "COPYSET"}, {4, "NO_CHANGE"})
ENUM_NAMES(tokentype,
    {0, "None"}, {1, "Test"}, {2, "Inode"}, {3, "Mnode"}, {4, "DMAPI"}, {5, "SMBOpen"},
    {6, "SMBOpLk"}, {7, "BR"}, {8, "Fcntl"}, {9, "Data"}, {10, "Alloc"}, {11, "InodeAlloc"},
    {12, "IndBlock"})
ENUM_NAMES(zvcStatus,
    {0, "prepared"}, {1, "pending"}, {2, "send_failed"}, {3, "recv_failed"},
    {4, "internal_error"}, {5, "handler_error"}, {6, "success"}, {7, "node_failed"},
    {8, "being_received"})
ENUM_NAMES(zvfattrcmd,
    {10, "SET_BUFFERING"}, {11, "GET_BUFFERING"}, {12, "ORVO_CR_SNAPDIR"},
    {13, "ORVO_DEL_SNAPDIR"}, {20, "GET_REPL_FACTORS"}, {21, "SET_REPL_FACTORS"},
    {22, "REMOTE_STAT"}, {24, "IO_HINTS"}, {25, "PREALLOCATE_FILE"}, {27, "GET_ALL_ATTRS"},
    {28, "PUT_ALL_ATTRS"}, {30, "GET_XATTR"}, {31, "SET_XATTR"}, {32, "GET_INODE_BLOCK"},
    {33, "GET_DIR_BLOCK"}, {34, "SET_DIR_ENTRY"}, {35, "ORVO_IOPEN"}, {36, "ORVO_ICLOSE"},
    {37, "ORVO_IREAD"}, {38, "ORVO_IWRITE"}, {39, "ORVO_IREAD_SYMLINK"}, {40, "ORVO_IGET_ATTRS"},
    {41, "ORVO_IPUT_ATTRS"}, {42, "OPEN_INODE_SCAN"}, {43, "ORVO_SYNC_FS"},
    {44, "ORVO_START_RESTORE"}, {45, "ORVO_END_RESTORE"}, {46, "ORVO_FS_RESTORABLE"},
    {49, "ORVO_IREADX"}, {50, "ORVO_IWRITEX"}, {51, "ORVO_OPEN_FSSNAPHANDLE"})
ENUM_NAMES(zvfsattrcmd,
    {30, "HANDLE_VIA_NAME"}, {31, "HANDLE_VIA_ID"}, {32, "PATH_VIA_HANDLE"},
    {33, "FSNAME_VIA_HANDLE"})
ENUM_NAMES(whichBufListEnum,
    {0, "none"}, {1, "done"}, {2, "writebehind"})
ENUM_NAMES(whichInstListEnum,
    {0, "none"}, {1, "ineligible"}, {2, "aboveTarget"}, {3, "belowTarget"}, {4, "gblPrefetch"})
ENUM_NAMES(cluster_type,
    {0, "SINGLE"}, {1, "KQ"}, {2, "NERIDA"}, {3, "LC"}, {4, "LMQ"})
ENUM_NAMES(LogRecType,
    {0, "unused"}, {1, "test"}, {2, "test var"}, {3, "alloc old"}, {4, "dealloc old"},
    {5, "alloc seg done"}, {6, "ialloc"}, {7, "idealloc"}, {8, "ialloc region done"},
    {9, "old rep inode write"}, {10, "begin rep LL indblock write"}, {11, "old rep data write"},
    {12, "update done"}, {13, "begin WW inode write"}, {14, "test compound begin"},
    {15, "test compound continue"}, {16, "test compound end"}, {17, "dir entry insert inum32"},
    {18, "dir entry delete"}, {19, "file create"}, {20, "file nlink change"}, {21, "dir create"},
    {22, "symlink create"}, {23, "imark to-be-deleted"}, {24, "mknod create"},
    {25, "begin rep inode write"}, {26, "begin rep data write"}, {27, "file destroy"},
    {28, "finish inode alloc"}, {29, "extended attr update"}, {30, "indirect create"},
    {31, "indirect ptr change 1"}, {32, "file ptr change 1"}, {33, "indirect ptr change 2"},
    {34, "file ptr change 2"}, {35, "file size change"}, {36, "file ind level change"},
    {37, "begin rep indblock write"}, {38, "dealloc multiple"}, {39, "snap indirect create"},
    {40, "snap indirect ptr change 1"}, {41, "snap indirect ptr change 2"},
    {42, "snap file nlink change"}, {43, "snap file size change"}, {44, "alloc new"},
    {45, "dealloc new"}, {46, "dir entry insert inum64"}, {47, "dir init"},
    {48, "alloc online fsck"}, {49, "snap indirect batch ptr change"})

#undef ENUM_NAMES

namespace {

// The values run from 0 to 9 without a gap, so each one is found by its index. Keep new rows in
// ascending order, as lookup expects. The numbers differ from those of brmode although some texts
// are the same: "xw" is 8 here and 2 there, so a value must go to the function of its own
// enumeration.
constexpr EnumName lockModes[] = {
    {0, "nl"}, {1, "ro"}, {2, "wo"}, {3, "rf"}, {4, "wf"},
    {5, "ww"}, {6, "wa"}, {7, "rs"}, {8, "xw"}, {9, "lx"},
};

// Lowest share mode, and the offset taken off a value to get its index in shareModeNames. The
// values 10 to 63 lie between the two families and have no name.
constexpr int SHARE_MODE_FIRST = 64;
// Eight access sets times eight deny sets. It is both the size of the array and the width of the
// range test in lockmodeToString, so the accepted values and the existing texts cannot drift
// apart. The last share mode is 64 + 64 - 1 = 127.
constexpr int SHARE_MODE_COUNT = 64;

// "(A:RMA D:RMA)": value = 64 + 8 × access + deny, each a set of R = 4, M = 2, A = 1.
using ShareModeName = std::array<char, 14>;
// The lambda is called on the spot, and constexpr makes the compiler run it, so the finished texts
// are constant data and no start-up code or lock is needed. The array has static storage, so
// lockmodeToString can hand out pointers into it. Each text has 13 characters plus the terminator,
// which is the 14 of ShareModeName.
constexpr std::array<ShareModeName, SHARE_MODE_COUNT> shareModeNames = [] {
  std::array<ShareModeName, SHARE_MODE_COUNT> names{};
  // Writes exactly three characters and no terminator; the caller places the rest around them. A
  // letter that is not in the set leaves a blank instead of closing up, so all the texts have the
  // same width and line up in columns. For example, 5 gives "R A" and 0 gives three blanks.
  auto letters = [](char* out, int bits) {
    out[0] = (bits & 4) ? 'R' : ' ';
    out[1] = (bits & 2) ? 'M' : ' ';
    out[2] = (bits & 1) ? 'A' : ' ';
  };
  // Here m is the share mode less 64, so it is also the index that lockmodeToString computes. Take
  // the value 97: m is 33, access is 4 and deny is 1, and the text becomes "(A:R   D:  A)".
  for (int m = 0; m < SHARE_MODE_COUNT; m++) {
    char* n = names[m].data();
    n[0] = '(', n[1] = 'A', n[2] = ':';
    // The upper three bits are the access set. No mask is needed, because m stays below 64 and the
    // shift therefore yields 7 at most.
    letters(n + 3, m >> 3);
    n[6] = ' ', n[7] = 'D', n[8] = ':';
    // The lower three bits are the deny set; the mask removes the access bits, which letters would
    // otherwise not be given apart from the rest. For m = 33 it leaves 1.
    letters(n + 9, m & 7);
    // Index 13 is the last element of the array. The terminator lets data() be returned as an
    // ordinary C string.
    n[12] = ')', n[13] = '\0';
  }
  return names;
}();

// Wait reasons by group (code = group × 1024 + number).
constexpr EnumName reasons[] = {
    // 0: generic
    {1, "ceded processor"},
    {2, "suspended self"},
    {3, "delayed"},
    // 1: cluster configuration
    {1025, "waiting for SGInfo access"},
    {1026, "waiting for choose_new_mgr"},
    {1027, "cc takeover waiting for pending ops"},
    {1028, "waiting for cc takeover"},
    {1029, "waiting for new cc mgr"},
    {1030, "waiting for SG mgr migrate"},
    {1031, "waiting for group protocol driver to stop"},
    {1032, "waiting for ProbeCluster and BrokenConnectionHandler threads to stop"},
    {1033, "waiting for notification of node delete"},
    {1034, "waiting for node list refresh"},
    {1035, "waiting for group protocol msg handler"},
    {1036, "waiting for BrokenConnectionHandlerThread"},
    {1037, "waiting for handle quorum loss thread to start"},
    {1038, "LeaveProtocolHang trigger wait forever"},
    {1039, "leave protocol waiting for failure notify thread"},
    {1040, "JoinProtocolHang trigger wait forever"},
    {1041, "JoinProtocolDelay trigger wait for lease to run out"},
    {1042, "JoinProtocolDelayFinal trigger wait"},
    {1043, "LeaveHandlerLeaseTest wait for lease to run out"},
    {1044, "LeaveHandlerLeaseTest wait for new lease"},
    {1045, "pause before retry join cluster"},
    {1046, "waiting for ProbeCluster ping response"},
    {1047, "pause very short time to wait for leader takeover"},
    {1048, "waiting for pending getContactList"},
    {1049, "waiting for pending cluster leave"},
    {1050, "waiting to join remote cluster"},
    {1051, "EEWatchDog delaying between checks for hung threads"},
    {1052, "waiting for exporter events"},
    {1053, "wait for an ICMP Echo reply to receive"},
    {1054, "Waiting until pit work is complete"},
    {1055, "Waiting to start Pit worker thread"},
    {1056, "Waiting for Pit worker thread to start"},
    {1057, "pit socket"},
    {1058, "pitWatcher"},
    {1059, "wait for getShareIsActive = false"},
    {1060, "wait on compute local share for online quotacheck start"},
    {1061, "wait on quota client initialization"},
    {1062, "waiting for quota manager to recover"},
    {1063, "waiting for log assignment in progress"},
    {1064, "waiting to run log recovery"},
    {1065, "quiesce waiting for stripe group takeover"},
    {1066, "sg_resign_mgr waiting for pending ops to complete"},
    {1067, "sg_resign_mgr wait for blocked ops"},
    {1068, "waiting for pending SG mgr takeover"},
    {1069, "Delay for safe log recovery"},
    {1070, "waiting for permission to run"},
    {1071, "waiting for SGMount to finish"},
    {1072, "Waiting for zero fsck use count"},
    {1073, "waiting for new SG mgr"},
    {1074, "waiting for pending SG mgr query"},
    {1075, "waiting for stripe group takeover"},
    {1076, "waiting for other sg mgr operation to finish"},
    {1077, "sgmgr operation waiting for quiesce"},
    {1078, "waiting for stripe group to recover"},
    {1079, "wait for pending SGMount RPCs"},
    {1080, "wait to retry acquiring a spare log file"},
    {1081, "waiting to elect leader"},
    {1082, "diskElect waiting for pending quorum change to complete"},
    {1083, "waiting for challenge thread to stop"},
    {1084, "waiting for first challenge thread iteration to complete"},
    {1085, "waiting for response to challenge during disk election"},
    {1086, "waiting for challenge"},
    {1087, "quorum change waiting for pending disk election"},
    {1088, "quorum change waiting to stop disk challenge thread"},
    {1089, "Node join: phase two recovery protocol in progress"},
    {1090, "RunLeaseChecks waiting for next check time"},
    {1091, "disklease start wait for goodToGo4IO"},
    {1092, "Waiting to acquire disklease"},
    {1093, "delaying for EE recv retry"},
    {1094, "quorum loss waiting for protocol msg handler"},
    // 2: parallel work
    {2049, "waiting for worker threads"},
    {2050, "waiting for rendezvous"},
    {2051, "waiting for rendezvous"},
    // 4: locks and tokens
    {4097, "change_token waiting for revoke handler to finish"},
    {4098, "RevokeWorkerThread waiting for revoke or unlock"},
    {4099, "change_lock_vorle waiting to set acquirePending flag"},
    {4100, "change_lock_vorle waiting to set acquirePending flag"},
    {4101, "acquireOplockTokenM waiting to set acquirePending flag"},
    {4102, "releaseLastHold waiting for SharedHashTabTraversal"},
    {4103, "cede during dump command"},
    {4104, "RangeRevokeWorker waiting for revoke"},
    {4105, "waiting for fetch-n-lock to complete"},
    {4106, "lock waiting for fetch-n-lock to complete"},
    {4107, "revoke waiting for fetch-n-lock to complete"},
    {4108, "waiting because of local byte range lock conflict"},
    {4109, "waiting for slot for BR lock"},
    {4110, "RecLockRevokeWorker waiting for revoke"},
    {4111, "fcntl reclaim"},
    {4112, "impossible lock wait case"},
    {4113, "waiting for RO lock"},
    {4114, "waiting for WO lock"},
    {4115, "waiting for RF lock"},
    {4116, "waiting for WF lock"},
    {4117, "waiting for WW lock"},
    {4118, "waiting for WA lock"},
    {4119, "waiting for RS lock"},
    {4120, "waiting for XW lock"},
    {4121, "waiting for LX lock"},
    {4122, "fake revoke waiting for conflicting lock"},
    // 5: node communication
    {5121, "wait for connect from other node"},
    {5122, "waiting for exclusive use of connection for sending msg"},
    {5123, "receiveMsg waiting for memory"},
    {5124, "idle waiting for work"},
    {5125, "waiting for message handlers to finish"},
    {5126, "wait to join group"},
    {5127, "MsgRecord::send waiting for memory"},
    {5128, "fix_iov waiting for memory"},
    {5129, "waiting for RPC replies"},
    {5130, "message handler trigger delay"},
    {5131, "MsgDataBuf::allocBuf waiting for memory"},
    {5132, "wait for zvcSend perf test"},
    {5133, "wait for zvcSend perf test threads"},
    {5134, "wait for token perf test"},
    {5135, "wait for token perf test threads"},
    {5136, "waiting for send to complete"},
    {5137, "waiting for canceled send"},
    {5138, "waiting for authorization to complete"},
    // 7: disks
    {7169, "wait for pending tarvel cmd"},
    {7171, "wait for disk I/O to quiesce"},
    {7172, "wait for error recovery disk I/O"},
    {7173, "devOpen waiting while ENOCONNECT or EBUSY"},
    {7174, "retrying qldfence"},
    // 8: file-system core
    {8193, "waiting for SSI initialization/destruction termination"},
    {8194, "waiting for SSI initialization termination"},
    {8195, "waiting for SISI initialization termination"},
    {8196, "waiting for SISI initialization/destruction termination"},
    {8197, "Waiting for dealloc helper to terminate"},
    {8198, "Waiting for dealloc helper to flush seqnum"},
    {8199, "Waiting for flushFlag to access alloc map segments"},
    {8200, "Waiting for shared alloc/dealloc threads to terminate"},
    {8201, "Waiting for exclusive alloc/dealloc threads to terminate"},
    {8202, "Waiting for dealloc queue to become less full"},
    {8203, "waiting for dealloc queue flush"},
    {8204, "waiting for dealloc query/flush to complete"},
    {8205, "Waiting for freeInfo request to complete"},
    {8206, "waiting for new allocMgr to be appointed"},
    {8207, "waiting for new allocMgr to be recovered"},
    {8208, "Waiting for pending allocmgr request"},
    {8209, "OpenCursor waiting for cursor to close"},
    {8210, "Waiting for pending request for cursor"},
    {8211, "CloseCursor waiting for pending allocmgr request"},
    {8212, "Waiting to start cursor search"},
    {8213, "Waiting for prior cursor search"},
    {8214, "StealBufferDesc loop wrapping, short sleep"},
    {8215, "StealBufferDesc loop wrapping, long sleep"},
    {8216, "waiting for buf desc reservation"},
    {8217, "recover() waiting for recovery to complete"},
    {8218, "waiting for region recovery to complete"},
    {8219, "Waiting for node recovery to complete"},
    {8220, "Waiting for prior freeSpace request to complete"},
    {8221, "waiting for freeSpace recovery"},
    {8222, "waiting for alloc manager cursor"},
    {8223, "AllocMgr waiting for pending revoke"},
    {8224, "Delete region waiting for pending acquires"},
    {8225, "lockRegion: wait for region delete to complete"},
    {8226, "waiting for region's recovery"},
    {8227, "waiting for region's recovery"},
    {8228, "Waiting for owner query to complete"},
    {8229, "Waiting for alloc region to be changed"},
    {8230, "alloc manager getting ready"},
    {8231, "Wait for previous acquires to complete"},
    {8232, "Wait for region inUse to complete"},
    {8233, "wait for prefetch or writebehind"},
    {8234, "wait for buffer for fetch"},
    {8235, "Waiting for existing range lock to release"},
    {8236, "Waiting for ll block migrate"},
    {8237, "write waiting for lock release"},
    {8238, "ll::update waiting for other update to complete"},
    {8239, "ll::update waiting for reads to complete"},
    {8240, "Log recovery waiting for ll range lock release"},
    {8241, "ll range lock waiting for pending recovery to complete"},
    {8242, "LLLockSync waiting for pending recovery to complete"},
    {8243, "ll range lock waiting for node recovery to run"},
    {8244, "StealIndBlockDesc loop wrapping, short sleep"},
    {8245, "StealIndBlockDesc loop wrapping, long sleep"},
    {8246, "waiting for ind block desc reservation"},
    {8247, "Waiting for access to indirect block"},
    {8248, "Waiting for pyxolon lease to expire"},
    {8249, "Waiting for Pyxolon lease to expire"},
    {8250, "QVSMountFS: waiting for DMAPI mount disposition"},
    {8251, "runZVMount"},
    {8252, "waiting for vmount to complete"},
    {8253, "HandleMBMount: waiting for msg sock"},
    {8254, "StealOpenFile loop wrapping"},
    {8255, "wait for users of instance"},
    {8256, "ll::read waiting for update"},
    {8257, "waiting for the flush flag"},
    {8258, "waiting for pending repair"},
    {8259, "Waiting for zero fidu use count"},
    {8260, "Waiting for sync to finish"},
    {8261, "Sync watchdog waiting for next check"},
    {8262, "waiting for conflicting pyxolon command to finish"},
    {8263, "wait till all marked quo. entries are deleted."},
    {8264, "cede during dump quota command"},
    {8265, "waiting for the update of quota inf. to be completed"},
    {8266, "wait for inode files expansion to finish"},
    {8267, "waiting to lock DataShipMetaNodeState"},
    {8268, "DS agent waiting for begin msg"},
    {8269, "inode prefetch worker waiting for work"},
    {8270, "waiting for inode scan prefetch"},
    {8271, "waiting for inode scan instance"},
    {8272, "waiting for summary file read to be finished"},
    {8273, "waiting for summary file creation"},
    // 13: debug and test commands
    {13313, "hungThread test thread condVar forever"},
    {13314, "cede during dump command"},
    {13315, "cede during errlog command"},
    {13316, "\"vlexadm test hold\" pausing"},
    {13317, "delayFor - test"},
    // 15: storage pools
    {15376, "wait for subpool expansion to complete"},
    {15377, "Waiting to remap PageArray."},
    // 18: tasking
    {18433, "waiting for shared ThSXLock"},
    {18434, "waiting for weak exclusive ThSXLock"},
    {18435, "waiting for exclusive ThSXLock"},
    {18436, "waiting for kernel mbufs"},
    {18437, "Waiting for timeout waiter signal"},
    {18438, "Waiting for condition waiter timeout"},
    {18439, "main thread wait forever"},
    {18440, "waiting for shared ThSXLock"},
    {18441, "waiting for slot"},
    {18442, "waiting for child process"},
    {18443, "DaemonMailbox::getFree wait for free mailbox"},
    {18444, "DaemonMailbox::getNFree wait for n free mailboxes"},
    {18445, "Idle thread waiting for work"},
    {18446, "MB handler waiting for work"},
    // 20: kernel requests
    {20481, "wait for mailbox"},
    {20482, "waiting for mailbox reply"},
    {20483, "Waiting for VFS threads to complete"},
    {20484, "waiting for ds buffer bytes to become available"},
    {20485, "Waiting for access to indirect block"},
    {20486, "waiting for all ds start hints to be issued."},
    {20487, "waiting for confirmation to begin data shipping."},
    {20488, "waiting for confirmation to stop data shipping."},
    {20489, "wait for fcntl acquire"},
    // 25: recovery log
    {25601, "force wait for write complete"},
    {25602, "wait for migrate in progress"},
    {25603, "wait for physical log I/O done for migrate"},
    {25604, "UpdateLogger::cleanup waiting for holdCount to go to zero"},
    {25605, "Waiting for UpdateLogger update/write/done to complete"},
    {25606, "Waiting for UpdateLogger spoolDoneRecord to complete"},
    {25607, "wait for log wrap helper thread to become inactive"},
    {25608, "waiting for log wrap work"},
    {25609, "makeFreeLogSpace wait for log wrap"},
    {25610, "wait for other append/reserve threads"},
    {25612, "wait for other append/reserve threads"},
    {25613, "wait for LogFile buffer active"},
    {25615, "wait for LogFile buffer unused"},
    {25616, "Waiting for UpdateLogger write to complete"},
    {25617, "doneUpdate waiting for UpdateLogger update/write to complete"},
    {25618, "LogWrapRtn waiting for UpdateLogger update/write to complete"},
    {25619, "LLMigrate waiting for UpdateLogger update/write to complete"},
    {25620, "wait for setTail in progress"},
    {25621, "wait for migrate in progress before setTail"},
    {25622, "wait for migrate in progress before write"},
    // 28: file systems
    {28673, "waiting for SG cleanup"},
    {28674, "waiting to send a descriptor update again"},
    {28675, "wait for some disk opens to complete"},
    {28676, "wait for all disk opens"},
    {28677, "StripeGroup::EndUse waiting for vfsUsers"},
    {28678, "StripeGroup::EndUse waiting for CacheObj holds"},
    {28679, "wait to open snapInode0 file"},
    {28680, "Wait for commit of SG desc update"},
    {28681, "Wait for suspened IO to be resumed"},
    {28682, "Suspend waiting for pending I/O to complete"},
    // 33: token manager
    {33793, "Stack::push waiting for memory"},
    {33794, "HolderList operator new pause 1 sec"},
    {33795, "Wait until pending PAA alloc completes"},
    {33796, "Token domain recovery"},
    {33797, "tcAwaitRecovery pause 1 sec"},
    {33798, "TokenClass::Delete_Domain pause 1 sec"},
    {33799, "DeleteDomain pause 1 sec"},
    {33800, "AddNewDomain wait for Exclusive lock pause 1 sec"},
    {33801, "REASON_WAIT_FOR_WORK"},
    {33802, "wait for SubToken to become stable"},
    {33803, "REASON_WAIT_LOCAL_TRANSITION_WAIT"},
    {33804, "ClientToken::Acquire pause 1 sec"},
    {33805, "ClientToken::TellServer pause 1 sec"},
    {33806, "crtTellServer: pause 1 sec"},
    {33807, "ClientRangeToken::Acquire pause 1 sec"},
    {33808, "FailureCleanup: try again pause 1 sec"},
    {33809, "FailureCleanup: pause 1 sec"},
    {33810, "HolderBitmap operator new pause 1 sec"},
    // 34: data management
    {34817, "wait for resume session to end"},
    {34818, "waiting for cc takeover"},
    {34819, "waiting for new cc mgr"},
    {34820, "waiting for broadcast to end"},
    {34821, "waiting for events"},
    {34822, "waiting for broadcast to end"},
    {34823, "waiting for broadcast to end"},
    {34824, "waiting for next dmapi timeout tick"},
    // 38: file-system check
    {38913, "qefsck"},
    {38914, "Waiting on parallel workers."},
    {38915, "Parallel fsck work export waiting on server.\n"},
    // 46: network shared disks
    {47105, "Waiting for access to NSD configuration"},
    {47106, "Waiting for NSD server to be initialized"},
    {47107, "Waiting for disk scan"},
    {47108, "waiting for NSD server takeover"},
    {47109, "waiting for worker threads to exit"},
    {47110, "waiting for local I/O to complete"},
    {47111, "waiting for resume NSD I/O"},
    {47112, "IO verify thread waiting for memory"},
    {47113, "waiting for work"},
    {47114, "nsdWorkerThread waiting for memory"},
    {47115, "waiting to delete server disk"},
    {47116, "suspendIO waiting for NSD I/O to finish"},
    {47117, "waiting for E_IO recovery to complete"},
    {47118, "waiting for NSD I/O to finish"},
    {47119, "waiting for active NSD I/O to finish"},
    {47120, "waiting for open of server disks"},
    {47121, "waiting for NSD active I/O queue to empty"},
    // 51: threads
    {52225, "wait for thread to stop"},
    // 53: SAN metadata controller
    {54273, "waiting to lock PyxolonMetaNodeState"},
    {54274, "Waiting for access to Pyxolon MDC configuration"},
    {54275, "Pyxolon instance list cleanup"},
    {54276, "Waiting for Pyxolon lease to expire"},
    {54277, "pyxRepair wait for cleanup"},
    // 55: buffer stealing
    {56321, "stealEngine loop wrapping"},
    {56322, "wait for buffer memState change"},
};

}  // namespace

// Rows must ascend over the whole table, not just inside a group, so a new group goes where its
// number × 1024 falls. Numbers may be left out: 7170 has no row between 7169 and 7171. The text
// does not identify a reason, as 2050 and 2051 both read "waiting for rendezvous"; only the value
// does.
static_assert(std::is_sorted(std::begin(reasons), std::end(reasons), byValue));

namespace {
// Tells whether the wait reason r has a row with exactly this text. It runs through the rows one
// by one, and being constexpr it can be evaluated in a static assertion, where the length of the
// table costs nothing at run time. The text is a string_view so that == compares characters; two
// char pointers would compare addresses.
constexpr bool rowIs(WaitReason r, std::string_view text) {
  // The first row with the value decides, whether its text agrees or not. With 7169 and "wait for
  // pending tarvel cmd" the result is true; one changed letter makes it false.
  for (const EnumName& e : reasons)
    if (e.value == r) return e.name == text;
  // A reason whose number has no row counts as a mismatch, the same as a wrong text.
  return false;
}
}  // namespace
// Expands the list from the header once more, this time over the rows of the table, so changing a
// number or text in just one of the two places is caught by the build. It has to stay below both
// reasons and rowIs, which must be declared before they are used.
ORVO_WAIT_REASONS(ORVO_NAMED_ROW_PIN)

const char* lockmodeToString(int value) {
  // The share range is tested first because lockModes has no rows for it, and the test also keeps
  // the index within 0 to 63. The value 64 gives index 0, with both sets blank, and 127 gives
  // index 63, "(A:RMA D:RMA)".
  if (value >= SHARE_MODE_FIRST && value < SHARE_MODE_FIRST + SHARE_MODE_COUNT)
    return shareModeNames[value - SHARE_MODE_FIRST].data();
  // Everything outside the share range ends here, including negative values, 10 to 63, and 128
  // upwards. Of these only 0 to 9 have a row; the others get the unknown text, which must keep the
  // prefix that enumNameOr looks for.
  return lookup(lockModes, value, "Unknown  lockmode");
}

// Only the first three rows can be found by index, since the values then jump from 3 to 1025. The
// other reasons go through the binary search, about nine comparisons for a few hundred rows. For
// example, 7173 = 7 × 1024 + 5 finds its row, whereas 7170 stops at 7171 and yields "Unknown
// reason".
const char* reasonToString(int value) { return lookup(reasons, value, "Unknown  reason"); }

// Recognises a miss by its text alone, so it works on the result of each function here without
// knowing the enumeration. The name must not be null, because strncmp reads it; other is only
// handed back and never read.
const char* enumNameOr(const char* name, const char* other) {
  // The length leaves out the terminating zero, so nine characters are compared and whatever
  // follows the prefix is ignored. With the zero included, "Unknown  NodeStatus" would no longer
  // match. The comparison respects case, so the real name "unknown", which NodeStatus has for 0,
  // is kept.
  return strncmp(name, UnknownPrefix, sizeof UnknownPrefix - 1) == 0 ? other : name;
}
