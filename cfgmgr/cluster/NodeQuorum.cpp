// The administrator's override of the node quorum.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "classes/basic/DumpOutput.h"

void SetNodeQuorum(int, const char* arg) {
  char word[32] = "";
  if (arg != nullptr) sscanf(arg, "%31s", word);
  int value = -1;
  const bool reset = strcmp(word, "reset") == 0;
  if (!reset) {
    char* end = nullptr;
    const long n = strtol(word, &end, 10);
    // "3x" is refused at the x, and so is an empty word. "3 x" passes as 3, because sscanf stopped
    // at the blank.
    if (word[0] == '\0' || *end != '\0' || n < 1 || n > 0x7FFFFFFF) {
      dprintf("Invalid quorum argument.  The valid arguments are \"reset\" or a number greater "
              "than zero.\n");
      return;
    }
    value = static_cast<int>(n);
  }
  ClusterConfiguration* cc = ClusterConfiguration::findClusterByIndex(0);
  if (cc == nullptr) return;
  // Reset stores -1, meaning no override. On a node that does not lead, a number has no effect,
  // while reset still refreshes below.
  if (cc->iAmGroupLeader.load()) cc->quorumOverride = value;
  if (reset) cc->refresh_clustfile(0);
}
