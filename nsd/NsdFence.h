#pragma once
// Fencing of the disks that NSD servers serve. The node that fences a file
// system's disks learns each NSD's facts from the NSD configuration and asks
// one of its servers with nsdMsgFence; the server fences the disk it serves
// on behalf of the cluster, through the QLD fence hook on its local device
// (a disk file's fence table here, whatever the NSD's device type: a "qld"
// device is never found on this platform), and refuses every Read and Write
// of a node that the disk's fence state marks. A node is admitted again when it
// joins the cluster, as a member's daemon admits itself to the disk files
// it opens.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "classes/zvcomm/RpcContext.h"
#include "tasking/ipc/DiskIOParms.h"

struct NsdServerDisk;

// Gives fencing (disk/DiskFence.h) its NSD hooks: a disk's facts, and the
// Fence message to a server.
void nsdInstallFenceHooks();

// The Fence message on a server. Taken only from an up member of the local
// cluster: fencing is the cluster's act on its own failed nodes, and the
// request's unfence list admits nodes, which a failed node must not do for
// itself.
Errno nsdFence(RpcContext* ctx, const char* data, uint32_t len);

// A transfer of a Read or Write that node `client` sent: refused with 5 (and
// *refused set) while the disk's fence state marks the client; the check
// holds the client's fence byte across the transfer, so that a fence waits
// for it.
Errno nsdClientIO(NsdServerDisk* d, NodeAddr client, DiskOperation op, int64_t sector,
                  int nSectors, char* data, bool durable, bool* refused);

// Nodes that joined the cluster: admitted again to the disks served here.
void nsdAdmitNodes(const NodeAddr* nodes, int n);
