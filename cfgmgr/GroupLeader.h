#pragma once
// The election state of one cluster configuration: the network election's
// ballots, and the disk-quorum election over the tiebreaker disks with its
// challenge thread (cfgmgr/cluster/GroupLeader.cpp, PaxosSet.cpp,
// DiskElect.cpp).
//
// Locks: mutex guards the ballots, taken only briefly; paxosThMutex, then
// diskPaxosMutex, guard the disk election (cfgmgr/ClusterLocks.h).

#include <atomic>
#include <cstdint>

#include "cfgmgr/ClusterLocks.h"
#include "classes/basic/Errno.h"
#include "classes/basic/TickTime.h"
#include "tasking/sync/ThCond.h"

// A ballot of the network election: ordered by seq, then by num.
struct BallotNum {
  int32_t num = -1;
  uint32_t seq = 0;
  bool operator==(const BallotNum& o) const { return num == o.num && seq == o.seq; }
  bool operator<(const BallotNum& o) const { return seq != o.seq ? seq < o.seq : num < o.num; }
  bool operator>(const BallotNum& o) const { return o < *this; }
  // "<%d:%u>"; buf holds 32 bytes.
  char* tostring(char* buf) const;
};

class Buffer;
class ClusterConfiguration;
class NodeArray;
class PaxosDisk;
struct PaxosSector;
struct DBlock;
struct ChallengeResponse;
struct RpcContext;

// The election state of one cluster configuration.
// Whether a proposal sent by sender, of ballot b for proposer, comes from and
// names a quorum node of this cluster: candidates and the nodes they ask are
// the local quorum nodes, so anything else would let any node raise the
// ballot every member must accept. Takes ccMutex.
bool proposalFromQuorum(ClusterConfiguration& cc, uint32_t sender, const BallotNum& b,
                        int32_t proposer);

class GroupLeader {
 public:
  void initLocks();
  // Registers service 18.
  Errno init();
  // 0 won, 668 not, or an errno of the ballot file.
  Errno netElect(NodeArray& nodes);
  // The election's messages, one handler a type.
  static Errno StartMsgHandler(RpcContext* ctx, char* data);
  static Errno AcceptMsgHandler(RpcContext* ctx, char* data);
  static Errno JoinMsgHandler(RpcContext* ctx, char* data);
  bool latestElectedGid(const BallotNum& in, bool* lost, bool isLocal);
  void join(const BallotNum& b, bool isLocal);
  bool leave(bool mine, bool isLocal);
  void quorumLoss(bool isLocal);
  BallotNum getWonGid();
  BallotNum getGid();
  void dump();

  void startHandler(RpcContext* ctx, const BallotNum& newGid, int32_t proposer);
  void acceptHandler(RpcContext* ctx, const BallotNum& newGid);
  void joinHandler(const BallotNum& b);

  ClusterConfiguration* ccP = nullptr;
  GroupLeaderMutex mutex;
  StaticThCond cond;
  BallotNum gid, maxGid, prevGid, wonGid;
  bool joined = false;
  NodeArray* acceptNodes = nullptr;
  // The nodes the running proposal was sent to: only their acceptances count.
  NodeArray* askedNodes = nullptr;
  int expectedCalls = 0;
  int32_t winningNum = -1;

  // The disk-quorum election (cfgmgr/cluster/PaxosSet.cpp, DiskElect.cpp).
  Errno readQuorumDiskInfo();
  Errno openAndInitializeQuorumDisks(unsigned fence);
  Errno diskQuorumChange();
  bool isQuorum(unsigned mask) const;
  Errno readPaxos(PaxosSector* sectors, int* myIndex);
  Errno writeBallot(int type, const DBlock* block);
  Errno writeChallenge(const ChallengeResponse* cr);
  Errno diskPaxos(int instance, int value, int& leader, int& response, int& outInstance);
  Errno diskElect(bool joinedGroup, NodeArray& nodes);
  void stopChgThread();
  void startChallengeThread();
  static void startChallengeThreadBody(void* arg);
  Errno checkAndRespondChallenge(TickTime start, bool& responded, char** buffers);
  void closeQuorumDisksM();
  void dumpDiskQuorum();
  int challengeWait() const;
  int challengePeriod() const;

  PaxosDisk* qdP[11] = {};
  // The set's counts and the flags below are also read by the dump, which
  // takes no lock of the election.
  std::atomic<int> nQuorumDisks{-1}, nFiles{0}, nDisks{0}, minQuorumNodes{1};
  char* paxosBuf = nullptr;
  // The transfers of the set's disks, PAXOS_DATA_SIZE bytes of the page
  // pool, under diskPaxosMutex; made at init, so that no mutex of this
  // layer is held while it is taken.
  Buffer* paxosIoBuf = nullptr;
  Errno quorumDiskError = 0;
  PaxosThMutex paxosThMutex;
  DiskPaxosMutex diskPaxosMutex;
  StaticThCond paxosThCond;
  // chgRunning is also read without the mutex (the lease watch).
  std::atomic<bool> chgRunning{false};
  std::atomic<bool> chgStopReq{false}, chgFirstIterDone{false};
  std::atomic<bool> diskElectRunning{false}, quorumChangePending{false};
  std::atomic<int> myInstance{-1};
};

// Disk-quorum mode: tiebreaker disks decide the group leader.
extern bool minQ;

// Raises b.seq to the counter file's value, adds 1 with increment, writes it
// back and syncs it. The file keeps four decimal characters while the
// counter fits; a larger counter is stored whole, so both forms read back.
Errno NextDiskBallot(BallotNum& b, bool increment);
Errno NextDiskBallotAt(const char* path, BallotNum& b, bool increment);
