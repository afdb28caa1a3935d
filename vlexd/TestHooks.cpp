#include "vlexd/TestHooks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "platform/cxi/cxiDiskFaults.h"

namespace {

std::string failStep;
std::string buildTime;
int closeDelay = 0;
int failCode = 0;
bool haveBuildTime = false;
std::string clusterDump;

// "KIND OPS FIRST COUNT [MS]"; ignored when it does not parse.
void addDiskFault(const char* text) {
  char kind[16] = "", ops[16] = "";
  long long first = 0, count = 0;
  int ms = 0;
  const int got = sscanf(text, "%15s %15s %lld %lld %d", kind, ops, &first, &count, &ms);
  if (got < 4 || count <= 0) return;
  const int o = strcmp(ops, "read") == 0 ? DiskFaultRead
                : strcmp(ops, "write") == 0 ? DiskFaultWrite
                                            : DiskFaultAny;
  const DiskFault k = strcmp(kind, "drop") == 0      ? DiskFault::DropWrite
                      : strcmp(kind, "latency") == 0 ? DiskFault::Latency
                      : strcmp(kind, "hold") == 0    ? DiskFault::Hold
                                                     : DiskFault::IOError;
  if (k == DiskFault::Latency && (got < 5 || ms <= 0)) return;
  DiskFaultRule r = diskFaultSectors(k, 0, o, first, count);
  r.delayMs = ms;
  cxiDiskFaultAdd(r);
}

}  // namespace

void testHooksInit() {
#ifdef ORVO_TEST_HOOKS
  if (const char* v = getenv("ORVO_TEST_FAIL_STEP")) failStep = v;
  if (const char* v = getenv("ORVO_TEST_BUILD_TIME")) {
    buildTime = v;
    haveBuildTime = true;
  }
  if (const char* v = getenv("ORVO_TEST_CLOSE_DELAY")) closeDelay = atoi(v);
  if (const char* v = getenv("ORVO_TEST_FAIL_CODE")) failCode = atoi(v);
  if (const char* v = getenv("ORVO_TEST_CLUSTER_DUMP")) clusterDump = v;
  if (const char* v = getenv("ORVO_TEST_REMOTE_IDLE")) ClusterConfiguration::remoteIdleSeconds = atoi(v);
  if (const char* v = getenv("ORVO_TEST_DISK_FAULT")) addDiskFault(v);
#endif
}

bool testFailStep(const char* name) { return !failStep.empty() && failStep == name; }

const char* testBuildTime() { return haveBuildTime ? buildTime.c_str() : nullptr; }

int testCloseDelay() { return closeDelay; }

int testFailCode() { return failCode; }
const char* testClusterDumpPath() { return clusterDump.empty() ? nullptr : clusterDump.c_str(); }
