#pragma once
// A cluster's node directory for tests of the transport, the RPC layer and
// node addresses: the node table alone, listed as cluster 0, with what a
// cluster configuration decides beyond its nodes left to the test's hooks.

#include <atomic>
#include <cstdint>

#include "cfgmgr/NodeTable.h"

class TestDirectory : public NodeTable {
 public:
  bool authIsRequired() const override { return false; }
  bool isEarlyMessage(uint32_t groupSeq, NodeAddr) const override {
    bool (*early)(uint32_t) = earlyP.load();
    return early != nullptr && early(groupSeq);
  }
  void rereadForUnknownPeer() override {}
  void ConnectionBroke(NodeAddr a) override {
    void (*broke)(TestDirectory*, NodeAddr) = brokeP.load();
    if (broke != nullptr) broke(this, a);
  }

  // The cluster of index 0 (and of its id) that the transport and the text
  // of node addresses find; unlist() leaves none.
  void listAsLocal() {
    listed() = this;
    directoryHooks.byIndex = byIndex;
    directoryHooks.byId = byId;
  }
  static void unlist() { listed() = nullptr; }

  // Set by the test while the transport runs.
  std::atomic<bool (*)(uint32_t groupSeq)> earlyP{nullptr};
  std::atomic<void (*)(TestDirectory* d, NodeAddr a)> brokeP{nullptr};

 private:
  static std::atomic<TestDirectory*>& listed() {
    static std::atomic<TestDirectory*> d{nullptr};
    return d;
  }
  static NodeDirectory* byIndex(int index) { return index == 0 ? listed().load() : nullptr; }
  static NodeDirectory* byId(uint64_t id) {
    TestDirectory* d = listed();
    return d != nullptr && d->clusterId == id ? d : nullptr;
  }
};
