#pragma once
// The layer's words of a node: the first words of the module's node
// (orvoNode_t), which the layer allocates with the operating system's
// inode. The module reads them and writes none but layerState. The lookup
// record the module hands the layer to find or make an inode.
//
// The records pass only between the layer and the module of one process:
// native order and pointers, 32-bit words for plain values.

#include <cstddef>
#include <cstdint>

#include "platform/cxi/cxiVattr.h"

struct cxiNode_t {
  void* osNode;         // the operating system's inode
  int32_t nodeType;     // CXI_NODE_*, set through cxiSetOSNodeType
  uint32_t validity;    // bit 0: attributes and permission results valid; bit 1: attributes
  uint32_t attrFlags;   // the attributes' CXI_ATTR_* flags
  uint16_t layerState;  // the module clears it when the layer keeps the inode cached
  uint8_t busy;         // the inode is in transition (between its last forget and its removal)
  uint8_t pad;
};
static_assert(offsetof(cxiNode_t, nodeType) == 8 && offsetof(cxiNode_t, busy) == 22);
static_assert(sizeof(cxiNode_t) == 24);

// A node's type, read as it is set: a lookup on one thread may make the
// node again (and set its type) while another thread reads it.
inline int32_t cxiNodeTypeOf(const cxiNode_t* n) { return __atomic_load_n(&n->nodeType, __ATOMIC_ACQUIRE); }

enum : int32_t {
  CXI_NODE_NONE = 0,
  CXI_NODE_REG = 1,
  CXI_NODE_DIR = 2,
  CXI_NODE_BLK = 3,
  CXI_NODE_CHR = 4,
  CXI_NODE_LNK = 5,
  CXI_NODE_SOCK = 6,
  CXI_NODE_BAD = 7,  // mode type 0xF000
  CXI_NODE_FIFO = 8,
};
// The node type of a mode's file-type bits, indexed by mode >> 12.
inline constexpr int8_t modeToNodeType[16] = {0, CXI_NODE_FIFO, CXI_NODE_CHR, 0, CXI_NODE_DIR, 0,
                                              CXI_NODE_BLK, 0, CXI_NODE_REG, 0, CXI_NODE_LNK, 0,
                                              CXI_NODE_SOCK, 0, 0, CXI_NODE_BAD};

// The lookup record: the layer hands it to the find actor (slot 14) and to
// the fill of a new node (slot 12).
struct cxiIGetArg_t {
  uint32_t extInodeNum;
  uint32_t inodeNum;
  int32_t snapId;
  uint32_t attrsTaken;  // set by the fill when it took the attributes
  cxiVattr_t* vattrP;   // may be null
};
static_assert(offsetof(cxiIGetArg_t, vattrP) == 16 && sizeof(cxiIGetArg_t) == 24);

// Atomic bit operations on a node's bit word, by bit number.
inline void cxiSetBit(uint32_t* word, int bit) { __atomic_fetch_or(word, 1u << bit, __ATOMIC_ACQ_REL); }
inline void cxiClearBit(uint32_t* word, int bit) { __atomic_fetch_and(word, ~(1u << bit), __ATOMIC_ACQ_REL); }
inline int cxiTestBit(const uint32_t* word, int bit) { return (__atomic_load_n(word, __ATOMIC_ACQUIRE) >> bit) & 1; }
