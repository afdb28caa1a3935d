#include "cfgmgr/RemoteClusterState.h"

#include <cctype>

#include "classes/basic/LogAssert.h"
#include "classes/zvcomm/NodeDirectory.h"

ClusterTableMutex RemoteClusterState::SGTableMutex;
StaticThCond RemoteClusterState::SGTableCond;
bool RemoteClusterState::getContactListPending = false;
int RemoteClusterState::remoteIdleSeconds = 300;

namespace {

// The table is used from the time the program starts.
const bool tableLocksMade = [] {
  RemoteClusterState::SGTableMutex.init(MutexNameSGTable);
  RemoteClusterState::SGTableCond.init(&RemoteClusterState::SGTableMutex, CondvarNameSGTable);
  return true;
}();

}  // namespace

bool RemoteClusterState::isSafeClusterName(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
  size_t n = 0;
  for (const char* p = name; *p != '\0'; p++, n++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return n < sizeof(NodeDirectory::clusterName);
}

void RemoteClusterState::incrCCUseCount() {
  ccUseCount++;
  unusedSince = realNever;
}

void RemoteClusterState::decrCCUseCount() {
  LOGASSERT(ccUseCount > 0);
  if (--ccUseCount == 0) unusedSince = HiResTime::now();
}
