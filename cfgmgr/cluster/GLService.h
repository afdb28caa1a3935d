#pragma once
// Service 18, the election service: the numbers of its message types, in the
// one table that GroupLeader.cpp registers (MsgTable.h). The records are
// drawn in CCMsgs.h (the network election) and PaxosDisk.h (the ballot file
// of a node without tiebreaker disks).

#include <cstdint>

constexpr uint16_t GL_SERVICE = 18;

enum GLMsgType : uint8_t {
  GroupLeaderStartMsg = 0,
  GroupLeaderAcceptMsg = 1,
  GroupLeaderJoinMsg = 2,
  GroupLeaderPaxosRead = 3,   // no data; reply the PAXOS_DATA_SIZE bytes of the ballot file
  GroupLeaderPaxosWrite = 4,  // u32 node number, the 512-byte sector; empty reply
  GL_NTYPES = 5,
};
