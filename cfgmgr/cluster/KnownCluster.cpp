// The known-cluster file of a remote configuration: whether connections to
// that cluster authenticate.

#include "cfgmgr/ClusterConfiguration.h"

// Without a key of the cluster, its connections run with "EMPTY".
Errno ClusterConfiguration::readKnownCluster() { return E_OK; }
