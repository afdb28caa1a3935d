#pragma once
// The disk layer's lease check of every transfer, answered by cluster
// management: each cluster's lease as its ClusterConfiguration holds it.

#include "classes/basic/Errno.h"

class DiskLeaseChecks;

// Starts the lease thread and gives the disk layer the lease checks.
Errno diskLeaseInitStep();
// The checks it installs.
DiskLeaseChecks* clusterLeaseChecks();
