#pragma once
// The NSD client: what a disk of driver type "nsd" holds instead of a local
// device. Every transfer becomes a request to the node that serves the NSD
// now, chosen among the primary and backup servers; a server that failed
// (233) or handed the disk over (311) makes the client choose again. The
// NSD library here starts and stops the whole layer.

#include <atomic>
#include <cstdint>
#include <functional>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "nsd/NsdId.h"
#include "tasking/ipc/DiskIOParms.h"

class NodeDirectory;
class NsdDiskConfig;

constexpr int NSD_MAX_ATTEMPTS = 1000;

class NsdClientDisk {
 public:
  // Takes over a hold of cfg, which it releases when it goes.
  explicit NsdClientDisk(NsdDiskConfig* cfg);
  ~NsdClientDisk();
  NsdClientDisk(const NsdClientDisk&) = delete;
  NsdClientDisk& operator=(const NsdClientDisk&) = delete;

  static void classInit();

  // A durable write is on the server's stable storage before the reply.
  Errno nsdDoIO(DiskOperation op, int64_t sector, int32_t nBytes, char* data, bool durable);
  Errno getNsdInfo(int64_t* totalSectors, int64_t* startPhysicalSector, int32_t* sectorSize);
  bool localServer() const;
  NsdId getNsdId() const;
  void ncDump() const;

  NsdClientDisk* nextP = nullptr;
  // Read and written by every thread that does I/O on the disk.
  SharedNodeAddr activeServer{NodeAddr(NODE_NONE)};
  NsdDiskConfig* configP;

  // Counts of the loop's choices, for the tests: messages sent, pauses made.
  // Several threads do I/O on one disk at once.
  std::atomic<int32_t> messagesSent{0};
  std::atomic<int32_t> pauses{0};

  // The server choice and retries of every request: attempt(server, local)
  // sends one request to server, or does it here when local, and returns
  // its error; 233 chooses again, 311 asks the server which node is active.
  Errno attemptLoop(bool allowLocal, const std::function<Errno(NodeAddr, bool)>& attempt);

 private:
  // The server of this attempt: the active one if up, else the first up
  // server in configuration order; -1 when none.
  NodeAddr chooseServer() const;
  // Whether a is one of the entry's servers now.
  bool configuredServer(NodeAddr a) const;
  // The answer of QueryServer to server: the active node, or an error.
  Errno queryServer(NodeAddr server, NodeAddr* active);
};

Errno nsdInit();
void nsdTerm();
// This node has joined its cluster: its server disks open and take their
// roles.
void nsdNodeReady();
// "zvctl rereadnsd": the NSD configuration read again and the server's
// disks changed to match; 19 when the NSD layer did not start.
Errno nsdReReadConfig();
Errno nsdOpen(NodeDirectory* cluster, const char* name, NsdClientDisk** outP);
void nsdClose(NsdClientDisk* c);

// Pause before a repeated server, for the tests (0.5 s in the daemon).
extern int64_t nsdRetryPauseNs;
