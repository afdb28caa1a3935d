#pragma once
// Fault injection for the daemon's own tests. Compiled in only when the
// build asks for test hooks (ORVO_TEST_HOOKS); otherwise every query says
// "no". The values come from the environment once, before any thread starts:
//   ORVO_TEST_FAIL_STEP     name of the start-up step that fails, or of a
//                           call that fails every time: "syncFS" (the
//                           unmount's sync), "SGMount" (an open's
//                           registration with the manager)
//   ORVO_TEST_FAIL_CODE     the error that step fails with (5 by default)
//   ORVO_TEST_BUILD_TIME    build time the daemon presents to the module
//   ORVO_TEST_CLOSE_DELAY   seconds the orderly close waits before it parks
//                           the threads (gives a test time for a second signal)
//   ORVO_TEST_CLUSTER_DUMP  file that receives the cluster dump after every
//                           committed membership change
//   ORVO_TEST_REMOTE_IDLE   seconds a remote cluster stays joined unused
//   ORVO_TEST_DISK_FAULT    a fault of every disk's transfers:
//                           "ioerror|drop|hold read|write|any FIRSTSECTOR
//                           COUNT" (a held transfer never ends), or
//                           "latency read|write|any FIRSTSECTOR COUNT MS";
//                           "dev=N" added: of the disk of device id N only
//                           (a disk file's inode number); several rules
//                           separated by ';'
//   ORVO_TEST_PULL_FAULT    how the node answers a peer's pull of its RPC's
//                           data: "unanswered", "error" (5) or "short" (at
//                           most 4 KiB)
//   ORVO_TEST_CONNECT_TIMEOUT  seconds of the handshake and authentication
//                           waits instead of 60
//   ORVO_TEST_ACCEPT_HOLD   seconds the accepting side of a handshake pauses
//                           before it waits for the peer's authentication
//   ORVO_TEST_JOIN_COMMIT_WAIT  IP address of a node whose join this
//                           member, joined already, commits only once a
//                           request of that node came before the commit
//                           (at most 2 min), as a member slower than the
//                           joiner
//   ORVO_TEST_HOLD_STEP     name of a start-up step that waits until the
//                           local cluster's join has committed, as a start-up
//                           slower than its join does
//   ORVO_TEST_FAIL_ALLOC    "startup|join|command|open|revoke N [M]": the N-th allocation
//                           of that path fails, after M commands that count
//                           only (classes/basic/AllocFaults.h)
//   ORVO_TEST_HOLD_REPLAY   a manager's replay of failed nodes' logs waits,
//                           once they are fenced, until "test replayhold
//                           release" ("vlexd test: replay of failed nodes'
//                           logs of FS held" when it starts waiting)
//   ORVO_TEST_ALLOC_STALL   once the daemon is ready, a test thread allocates
//                           until the allocator maps memory, holding the
//                           standard error stream and a daemon mutex as a
//                           thread inside a print and a locked section would:
//                           "stall" stops it there for good (a signal may then
//                           be sent to it), "fault" faults there
//   ORVO_TEST_TEARDOWN_HOLD when the orderly close begins, a test thread
//                           takes the kernel workers' mailbox queue mutex,
//                           which the cleanup takes too, and keeps it while
//                           it runs, with the park signal blocked: N seconds,
//                           or "forever"
//   ORVO_TEST_QUOTA_CLIENT  a file system's quota client is a double that
//                           applies no quota; the value is what its start
//                           answers (0: it starts, 114 when one runs), each
//                           start told on the console ("vlexd test: quota
//                           client of FS started: err N")
//   ORVO_TEST_TEARDOWN_SECONDS  the teardown's time instead of 300 seconds

void testHooksInit();
// One rule of ORVO_TEST_DISK_FAULT's form added while the daemon runs;
// false when it does not parse or the build has no test hooks.
bool testDiskFaultAdd(const char* rule);
// Whether the named step is the one to fail.
bool testFailStep(const char* name);
// Before the named step: waits for the join when it is the one to hold.
void testHoldStep(const char* name);
int testFailCode();
// The build time to present instead of the real one, or null.
const char* testBuildTime();
int testCloseDelay();
const char* testClusterDumpPath();
// Starts the allocator test thread when ORVO_TEST_ALLOC_STALL asks for it.
void testAllocatorStall();
// Starts the teardown test thread when ORVO_TEST_TEARDOWN_HOLD asks for it;
// the close asks it to take its mutex, and waits until it holds it.
void testTeardownHold();
void testTeardownHoldBegin();
