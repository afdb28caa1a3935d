/*
 * Declares one conversion from number to text for each enumeration, and builds the enumeration
 * WaitReason from a list macro. The conversions take a raw int, and their result can be passed
 * straight to enumNameOr when a caller wants its own text for a miss. ORVO_WAIT_REASONS is
 * expanded twice, here for the enumerators and in EnumNames.cpp for the checks against the name
 * table. Code that needs a name for a wait reason therefore adds an entry to the list, and its
 * number and text must agree with a row of that table.
 */
#pragma once
// Names of the enumerations that dumps, traces and messages print. Each
// function returns a constant text: the value's name, or "Unknown  " and the
// enumeration's name for any value outside the enumeration. No state; also
// compiled into the kernel side.

#include "classes/basic/NameTable.h"

// As with the functions that follow, the result points to constant storage: callers may keep the
// pointer, and must not free it or write through it.
const char* BufferQueue_tToString(int value);
// The value 0 has the real name "unknown", in lower case, which is different from the text for a
// miss, "Unknown  BufferType".
const char* BufferTypeToString(int value);
const char* CompoundKindToString(int value);
const char* EventsExporterToString(int value);
const char* LogStatusToString(int value);
const char* NodeStatusToString(int value);
const char* SGExceptionToString(int value);
const char* SGStatusToString(int value);
const char* accessPatternToString(int value);
// Numbered apart from the lock modes: 2 is "xw" here, but "wo" in lockmodeToString.
const char* brmodeToString(int value);
const char* diskopToString(int value);
const char* dsModeToString(int value);
const char* gpdStatusToString(int value);
const char* gpnStatusToString(int value);
const char* gpnTransToString(int value);
const char* ineligibilityReasonToString(int value);
// The values have gaps: 0, 1, 3, 5 and 7 are named, while 2, 4 and 6 give the unknown text.
const char* inodestatusToString(int value);
const char* llcStatusToString(int value);
// Named values are 1, 2 and 4. Zero is not among them, so a zeroed field prints as "Unknown
// mnodestatus".
const char* mnodestatusToString(int value);
// These numbers are not those of objtype: "Data" is 3 here and 9 there.
const char* objclassToString(int value);
const char* objstatusToString(int value);
const char* objtypeToString(int value);
const char* prefetchStrategyToString(int value);
const char* retObjTypeToString(int value);
// Matches whole values and does not split them into bits. The values 1, 2, 4 and 8 have names, but
// 3 gives the unknown text, not "Acquire" and "Release" together.
const char* smbCommandToString(int value);
const char* stateToString(int value);
// Has the same rows as objtypeToString, 0 to 12. Only the text for a miss tells the two apart, so
// a new value may have to be added to both tables.
const char* tokentypeToString(int value);
const char* zvcStatusToString(int value);
// Named values lie between 10 and 51, with gaps such as 14 to 19, 23 and 47.
const char* zvfattrcmdToString(int value);
// A separate numbering that overlaps the one of zvfattrcmd: 30 is "HANDLE_VIA_NAME" here and
// "GET_XATTR" there, so the two functions cannot stand in for each other.
const char* zvfsattrcmdToString(int value);
const char* whichBufListEnumToString(int value);
const char* whichInstListEnumToString(int value);
const char* cluster_typeToString(int value);
const char* LogRecTypeToString(int value);

// A name these functions gave, or other where it is the unknown text: the
// dumps print "??" for a value outside the enumeration.
const char* enumNameOr(const char* name, const char* other);

// Lock modes 0 to 9 and the share modes 64 to 127.
const char* lockmodeToString(int value);
// Wait reasons: group × 1024 + number.
const char* reasonToString(int value);

// The wait reasons that code names, each with its row of the name table
// (group × 1024 + number) and that row's text; EnumNames.cpp checks every
// one against the table at compile time.
#define ORVO_WAIT_REASONS(X) \
  X(WaitRemoteContactList, 1048, "waiting for pending getContactList") \
  X(WaitRemoteLeave, 1049, "waiting for pending cluster leave") \
  X(WaitRemoteJoin, 1050, "waiting to join remote cluster") \
  X(WaitWorkerThreads, 2049, "waiting for worker threads") \
  X(WaitRendezvous, 2050, "waiting for rendezvous") \
  X(WaitLkRevokeHandler, 4097, "change_token waiting for revoke handler to finish") \
  X(WaitLkAcquirePending, 4099, "change_lock_vorle waiting to set acquirePending flag") \
  X(WaitSMBAcquirePending, 4100, "change_lock_vorle waiting to set acquirePending flag") \
  X(WaitOplockAcquirePending, 4101, "acquireOplockTokenM waiting to set acquirePending flag") \
  X(WaitShtTraversal, 4102, "releaseLastHold waiting for SharedHashTabTraversal") \
  X(WaitLkDumpCede, 4103, "cede during dump command") \
  X(WaitLkFakeRevoke, 4122, "fake revoke waiting for conflicting lock") \
  X(WaitConnectFromOtherNode, 5121, "wait for connect from other node") \
  X(WaitExclusiveConnUse, 5122, "waiting for exclusive use of connection for sending msg") \
  X(WaitRcvWorkerIdle, 5124, "idle waiting for work") \
  X(WaitMsgHandlersFinish, 5125, "waiting for message handlers to finish") \
  X(WaitJoinGroup, 5126, "wait to join group") \
  X(WaitMsgRecordMemory, 5127, "MsgRecord::send waiting for memory") \
  X(WaitFixIovMemory, 5128, "fix_iov waiting for memory") \
  X(WaitRpcReplies, 5129, "waiting for RPC replies") \
  X(WaitMsgDataBufMemory, 5131, "MsgDataBuf::allocBuf waiting for memory") \
  X(WaitConnAuthorization, 5138, "waiting for authorization to complete") \
  X(WaitStealOpenFile, 8254, "StealOpenFile loop wrapping") \
  X(WaitFlushFlag, 8257, "waiting for the flush flag") \
  X(WaitTarvel, 7169, "wait for pending tarvel cmd") \
  X(WaitDiskQuiesce, 7171, "wait for disk I/O to quiesce") \
  X(WaitDiskErrorRecovery, 7172, "wait for error recovery disk I/O") \
  X(WaitDiskFenced, 7173, "devOpen waiting while ENOCONNECT or EBUSY") \
  X(WaitSubpoolExpansion, 15376, "wait for subpool expansion to complete") \
  X(WaitLogForceWrite, 25601, "force wait for write complete") \
  X(WaitLogMigrate, 25602, "wait for migrate in progress") \
  X(WaitLogMigratePhysIO, 25603, "wait for physical log I/O done for migrate") \
  X(WaitLoggerHold, 25604, "UpdateLogger::cleanup waiting for holdCount to go to zero") \
  X(WaitLoggerBusy, 25605, "Waiting for UpdateLogger update/write/done to complete") \
  X(WaitLoggerSpoolDone, 25606, "Waiting for UpdateLogger spoolDoneRecord to complete") \
  X(WaitLogWrapHelperInactive, 25607, "wait for log wrap helper thread to become inactive") \
  X(WaitLogWrapWork, 25608, "waiting for log wrap work") \
  X(WaitLogWrap, 25609, "makeFreeLogSpace wait for log wrap") \
  X(WaitLogAppendRight, 25610, "wait for other append/reserve threads") \
  X(WaitLogReserveRight, 25612, "wait for other append/reserve threads") \
  X(WaitLogBufferActive, 25613, "wait for LogFile buffer active") \
  X(WaitLogBufferUnused, 25615, "wait for LogFile buffer unused") \
  X(WaitLoggerWrites, 25616, "Waiting for UpdateLogger write to complete") \
  X(WaitLoggerDoneUpdate, 25617, "doneUpdate waiting for UpdateLogger update/write to complete") \
  X(WaitLogWrapRtnBusy, 25618, "LogWrapRtn waiting for UpdateLogger update/write to complete") \
  X(WaitLogSetTail, 25620, "wait for setTail in progress") \
  X(WaitLogMigrateBeforeSetTail, 25621, "wait for migrate in progress before setTail") \
  X(WaitLogMigrateBeforeWrite, 25622, "wait for migrate in progress before write") \
  X(WaitBrStackMemory, 33793, "Stack::push waiting for memory") \
  X(WaitHolderListMemory, 33794, "HolderList operator new pause 1 sec") \
  X(WaitPointerArrayAlloc, 33795, "Wait until pending PAA alloc completes") \
  X(WaitTokenRecovery, 33796, "Token domain recovery") \
  X(WaitTokenRecoveryPause, 33797, "tcAwaitRecovery pause 1 sec") \
  X(WaitTokenDeleteDomainPause, 33798, "TokenClass::Delete_Domain pause 1 sec") \
  X(WaitTokenDisableDomainPause, 33799, "DeleteDomain pause 1 sec") \
  X(WaitTokenExclusivePause, 33800, "AddNewDomain wait for Exclusive lock pause 1 sec") \
  X(WaitSubTokenStable, 33802, "wait for SubToken to become stable") \
  X(WaitMigrateRetryPause, 33808, "FailureCleanup: try again pause 1 sec") \
  X(WaitMigratePassPause, 33809, "FailureCleanup: pause 1 sec") \
  X(WaitTokenAcquirePause, 33804, "ClientToken::Acquire pause 1 sec") \
  X(WaitTokenTellPause, 33805, "ClientToken::TellServer pause 1 sec") \
  X(WaitHolderBitmapMemory, 33810, "HolderBitmap operator new pause 1 sec") \
  X(WaitNsdConfigAccess, 47105, "Waiting for access to NSD configuration") \
  X(WaitNsdServerInit, 47106, "Waiting for NSD server to be initialized") \
  X(WaitNsdDiskScan, 47107, "Waiting for disk scan") \
  X(WaitNsdTakeover, 47108, "waiting for NSD server takeover") \
  X(WaitNsdWorkersExit, 47109, "waiting for worker threads to exit") \
  X(WaitNsdLocalIO, 47110, "waiting for local I/O to complete") \
  X(WaitNsdResumeIO, 47111, "waiting for resume NSD I/O") \
  X(WaitNsdVerifyMemory, 47112, "IO verify thread waiting for memory") \
  X(WaitNsdWork, 47113, "waiting for work") \
  X(WaitNsdWorkerMemory, 47114, "nsdWorkerThread waiting for memory") \
  X(WaitNsdDeleteDisk, 47115, "waiting to delete server disk") \
  X(WaitNsdSuspendIO, 47116, "suspendIO waiting for NSD I/O to finish") \
  X(WaitNsdEIORecovery, 47117, "waiting for E_IO recovery to complete") \
  X(WaitNsdReOpen, 47120, "waiting for open of server disks") \
  X(WaitNsdActiveQueue, 47121, "waiting for NSD active I/O queue to empty")

// Unscoped, so a reason converts to int by itself and can be passed to reasonToString. The fixed
// underlying type lets a WaitReason hold any int, including numbers such as 1025 that have a row
// in the table but no enumerator.
enum WaitReason : int {
  // The order of the entries has no effect, since each one carries its own number; 8254 stands
  // before 7169 in the list. Entries may share a text, as 4099 and 4100 do, but each needs a name
  // of its own.
  ORVO_WAIT_REASONS(ORVO_NAMED_ROW_VALUE)
};
