/*
 * Checks cursors that stay usable while the list under them changes. An IteratorAnchor chains its
 * active Iterators and is given the list's mutex and a function that steps from one element to the
 * next. List calls fix under that mutex before it relinks, which moves the cursors standing on the
 * affected node. A cursor comes from newIterator and has to be closed with end, which takes it off
 * the chain.
 */
#include "classes/basic/Iterator.h"

#include <gtest/gtest.h>

#include <vector>

#include "tasking/sync/ThMutex.h"

namespace {

struct Node {
  int value;
  Node* next;
};

// Reads through n without a check, so it must not be called once a cursor has reached the end.
void* nextNode(void* n) { return static_cast<Node*>(n)->next; }

// A singly linked list whose removals keep the cursors on it valid.
struct List {
  ThMutex mutex;
  // Declared after the mutex whose address it takes, so it is also destroyed before it.
  IteratorAnchor anchor{&mutex, nextNode};
  Node* head = nullptr;
  std::vector<Node> nodes;

  explicit List(int n) : nodes(n) {
    // Built from the back so that each node can point to the one after it. The vector is not
    // resized later, which keeps these pointers valid.
    for (int i = n - 1; i >= 0; i--) {
      nodes[i] = Node{i, head};
      head = &nodes[i];
    }
  }
  void remove(Node* victim) {
    ThMutexHolder hold(&mutex);
    // Cursors on the victim go to its successor, or to null if it was the last node.
    anchor.fix(victim, victim->next);
    // pp holds the address of the link that leads to a node, so removing the head needs no special
    // case.
    for (Node** pp = &head; *pp != nullptr; pp = &(*pp)->next)
      if (*pp == victim) {
        *pp = victim->next;
        break;
      }
  }
  void replace(Node* old, Node* with) {
    ThMutexHolder hold(&mutex);
    anchor.fix(old, with);
    // The new node gets its successor before it is linked in, otherwise the rest of the list would
    // be cut off.
    with->next = old->next;
    for (Node** pp = &head; *pp != nullptr; pp = &(*pp)->next)
      if (*pp == old) {
        *pp = with;
        break;
      }
  }
};

int valueOf(void* n) { return n == nullptr ? -1 : static_cast<Node*>(n)->value; }

std::vector<Iterator*> activeOf(const IteratorAnchor& a) {
  std::vector<Iterator*> v;
  for (Iterator* it = a.activeP; it != nullptr; it = it->nextIterP) v.push_back(it);
  return v;
}

TEST(Iterator, WalksToTheEndAndStaysThere) {
  List l(3);
  Iterator* it = l.anchor.newIterator(l.head);
  ASSERT_NE(it, nullptr);
  std::vector<int> seen;
  for (void* n; (n = it->getNext()) != nullptr;) seen.push_back(valueOf(n));
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(it->getNext(), nullptr);
  EXPECT_EQ(it->getNext(), nullptr);
  it->end();
  EXPECT_EQ(l.anchor.activeP, nullptr);
}

TEST(Iterator, SurvivesRemovalOfItsCurrentElement) {
  List l(5);
  Iterator* it = l.anchor.newIterator(l.head);
  // getNext returns the element the cursor stands on and then steps, so after returning 0 the
  // cursor waits on 1, the node removed next.
  EXPECT_EQ(valueOf(it->getNext()), 0);  // now on 1
  l.remove(&l.nodes[1]);
  EXPECT_EQ(valueOf(it->getNext()), 2);
  l.remove(&l.nodes[4]);  // not where the cursor is
  EXPECT_EQ(valueOf(it->getNext()), 3);
  EXPECT_EQ(it->getNext(), nullptr);
  it->end();
}

TEST(Iterator, OneFixMovesEveryCursorOnTheElement) {
  List l(4);
  Iterator* a = l.anchor.newIterator(&l.nodes[2]);
  Iterator* b = l.anchor.newIterator(&l.nodes[2]);
  Iterator* c = l.anchor.newIterator(&l.nodes[1]);
  Node spare{9, nullptr};
  l.replace(&l.nodes[2], &spare);
  EXPECT_EQ(valueOf(a->getNext()), 9);
  EXPECT_EQ(valueOf(b->getNext()), 9);
  // This cursor stood on node 1 and was not moved by fix.
  EXPECT_EQ(valueOf(c->getNext()), 1);
  EXPECT_EQ(valueOf(c->getNext()), 9);  // the list now runs through the replacement
  EXPECT_EQ(valueOf(a->getNext()), 3);
  b->end();
  a->end();
  c->end();
}

TEST(Iterator, EndUnlinksFromAnyPlace) {
  // The three positions are the front, the middle and the back of the chain.
  for (int victim = 0; victim < 3; victim++) {
    SCOPED_TRACE(victim);
    List l(2);
    std::vector<Iterator*> its;
    for (int i = 0; i < 3; i++) its.push_back(l.anchor.newIterator(l.head));
    std::vector<Iterator*> listed = activeOf(l.anchor);  // newest first
    ASSERT_EQ(listed.size(), 3u);
    Iterator* gone = listed[victim];
    gone->end();
    listed.erase(listed.begin() + victim);
    // The others must still be linked, in the same order.
    EXPECT_EQ(activeOf(l.anchor), listed);
    // An ended cursor is no longer moved by fix.
    l.remove(l.head);
    for (Iterator* it : listed) {
      EXPECT_EQ(valueOf(it->getNext()), 1);
      it->end();
    }
  }
}

TEST(IteratorDeathTest, CursorsMustBeEndedThroughTheirAnchor) {
  // This style runs the test program anew for the death test instead of continuing in a forked
  // copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        List l(1);
        delete l.anchor.newIterator(l.head);
      },
      "anchorP == NULL");
  // An iterator built directly is not on the anchor's chain, so end searches to the chain's end
  // and fails its assertion. The case above deletes one that is still attached.
  EXPECT_DEATH(
      {
        List l(1);
        (new Iterator(&l.anchor, l.head, nullptr))->end();
      },
      "\\*iterPP != NULL");
}

}  // namespace
