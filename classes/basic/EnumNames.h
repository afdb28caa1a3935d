#pragma once
// Names of the enumerations that dumps, traces and messages print. Each
// function returns a constant text: the value's name, or "Unknown  " and the
// enumeration's name for any value outside the enumeration. No state; also
// compiled into the kernel side.

const char* BufferQueue_tToString(int value);
const char* BufferTypeToString(int value);
const char* CompoundKindToString(int value);
const char* EventsExporterToString(int value);
const char* LogStatusToString(int value);
const char* NodeStatusToString(int value);
const char* SGExceptionToString(int value);
const char* SGStatusToString(int value);
const char* accessPatternToString(int value);
const char* brmodeToString(int value);
const char* diskopToString(int value);
const char* dsModeToString(int value);
const char* gpdStatusToString(int value);
const char* gpnStatusToString(int value);
const char* gpnTransToString(int value);
const char* ineligibilityReasonToString(int value);
const char* inodestatusToString(int value);
const char* llcStatusToString(int value);
const char* mnodestatusToString(int value);
const char* objclassToString(int value);
const char* objstatusToString(int value);
const char* objtypeToString(int value);
const char* prefetchStrategyToString(int value);
const char* retObjTypeToString(int value);
const char* smbCommandToString(int value);
const char* stateToString(int value);
const char* tokentypeToString(int value);
const char* zvcStatusToString(int value);
const char* zvfattrcmdToString(int value);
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

// The wait reasons that code names; EnumNames.cpp pins each to its text.
enum WaitReason : int {
  WaitConnectFromOtherNode = 5121,
  WaitExclusiveConnUse = 5122,
  WaitRcvWorkerIdle = 5124,
  WaitMsgHandlersFinish = 5125,
  WaitJoinGroup = 5126,
  WaitMsgRecordMemory = 5127,
  WaitFixIovMemory = 5128,
  WaitRpcReplies = 5129,
  WaitMsgDataBufMemory = 5131,
  WaitLogForceWrite = 25601,
  WaitLogMigrate = 25602,
  WaitLogMigratePhysIO = 25603,
  WaitLoggerHold = 25604,
  WaitLoggerBusy = 25605,
  WaitLoggerSpoolDone = 25606,
  WaitLogWrapHelperInactive = 25607,
  WaitLogWrapWork = 25608,
  WaitLogWrap = 25609,
  WaitLogAppendRight = 25610,
  WaitLogReserveRight = 25612,
  WaitLogBufferActive = 25613,
  WaitLogBufferUnused = 25615,
  WaitLoggerWrites = 25616,
  WaitLoggerDoneUpdate = 25617,
  WaitLogWrapRtnBusy = 25618,
  WaitLogSetTail = 25620,
  WaitLogMigrateBeforeSetTail = 25621,
  WaitLogMigrateBeforeWrite = 25622,
};
