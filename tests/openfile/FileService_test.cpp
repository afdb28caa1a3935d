// The walk of the holders' answers to a mapping query: a peer of either
// byte order that answers non-zero has the file mapped, a holder that
// failed counts as not mapping it, and a failed status or an answer that
// is not one word ends the walk with its error, the file taken as mapped.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "classes/basic/Errno.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "openfile/FileService.h"

namespace {

// One holder's slot: its status, error and answer bytes (empty: none).
struct Slot {
  ZvcMsgStatus status;
  Errno error;
  std::vector<char> answer;
};

std::vector<char> word(uint32_t w) {
  std::vector<char> b(sizeof w);
  memcpy(b.data(), &w, sizeof w);
  return b;
}

TEST(FileService, TheHoldersAnswersSettleWhetherTheFileIsMapped) {
  const Slot no{zvc_success, E_OK, word(0)}, yes{zvc_success, E_OK, word(1)},
      // 1 written by a peer of the other byte order.
      yesSwapped{zvc_success, E_OK, word(0x01000000u)}, failed{zvc_node_failed, E_OK, {}};
  struct Case {
    const char* what;
    std::vector<Slot> slots;
    Errno want;
    int32_t mapped;
  } cases[] = {
      {"no holder asked", {}, E_OK, 0},
      {"every holder answers 0", {no, no, no}, E_OK, 0},
      {"a holder of this byte order answers 1", {no, yes, no}, E_OK, 1},
      {"a holder of the other byte order answers 1", {no, yesSwapped}, E_OK, 1},
      {"a holder that failed is passed over", {failed, no}, E_OK, 0},
      {"only failed holders", {failed, failed}, E_OK, 0},
      {"a failed holder before one that maps it", {failed, yesSwapped}, E_OK, 1},
      {"a timed-out holder ends the walk", {no, {zvc_handler_error, E_TIMEDOUT, {}}, yes}, E_TIMEDOUT, 1},
      {"a failed status without its error", {{zvc_handler_error, E_OK, {}}}, E_IO, 1},
      {"a mapping answer before a failed status", {yes, {zvc_handler_error, E_TIMEDOUT, {}}}, E_OK, 1},
      {"a short answer", {{zvc_success, E_OK, {1, 0}}}, E_INVAL, 1},
      {"a long answer", {{zvc_success, E_OK, {0, 0, 0, 0, 0}}}, E_INVAL, 1},
      {"a success without its answer", {{zvc_success, E_OK, {}}}, E_INVAL, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = int(c.slots.size());
    std::vector<NodeAddr> dests;
    std::vector<ZvcReply> replies(c.slots.size());
    std::vector<std::vector<char>> answers;
    answers.reserve(c.slots.size());
    for (int i = 0; i < n; i++) {
      const Slot& s = c.slots[size_t(i)];
      dests.emplace_back(uint32_t(i + 1));
      answers.push_back(s.answer);
      ZvcReply& r = replies[size_t(i)];
      r.status = s.status;
      r.error = s.error;
      r.replyLen = int32_t(answers.back().size());
      r.replyP = answers.back().empty() ? nullptr : answers.back().data();
    }
    int32_t mapped = 1;
    EXPECT_EQ(mappedByAnswers(n, dests.data(), replies.data(), &mapped), c.want);
    EXPECT_EQ(mapped, c.mapped);
  }
}

}  // namespace
