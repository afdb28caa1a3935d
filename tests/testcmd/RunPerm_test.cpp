// The admission gate of administration programs on fs1, through the
// console's "test runperm" on a running node: a program holds its
// permission while a second one asks for it, and the second runs at once,
// waits until the first gives it back, or gives way, as the gate's table
// says; and the command's own refusals of its words.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "tests/support/Eventually.h"
#include "vlexd/Fs1Node.h"

namespace {

using namespace std::chrono_literals;

enum class Then { Runs, Waits, GivesWay };

struct Row {
  const char* first;
  const char* second;
  Then then;
};

class RunPerm : public Fs1Node {
 protected:
  // The count "dump stripe" shows for the kind.
  bool running(const std::string& kind, int n) {
    return adm("dump stripe").out.find(" " + kind + "(" + std::to_string(n) + ")") != std::string::npos;
  }
};

TEST_F(RunPerm, ASecondProgramRunsWaitsOrGivesWayAsTheTableSays) {
  const Row rows[] = {
      {"zvadddisk", "zvdeldisk", Then::Waits},
      {"zvadddisk", "zvrestripefs", Then::Waits},
      {"zvfsck", "mount", Then::Waits},
      {"mount", "zvrestorefs", Then::Waits},
      {"zvadddisk", "zvdf", Then::Runs},
      {"mount", "zvfileid", Then::Runs},
      {"zvlssnapshot", "zvfsck -o", Then::Runs},
      {"zvadddisk", "zvcrfs", Then::GivesWay},
      {"zvdelfs", "mount", Then::GivesWay},
      {"zvdf", "zvdelfs", Then::GivesWay},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.first) + " then " + r.second);
    const std::string conflict = std::string("conflicting program ") + r.first + " is running.";
    // The first holds its permission for a while; when it gave it back
    // before the second asked (a loaded machine), the row runs again with
    // a longer hold.
    bool decided = false;
    for (int hold = 4; !decided && hold <= 256; hold *= 2) {
      auto first = std::async(std::launch::async, [&] {
        return adm("test runperm fs1 " + std::string(r.first) + " " + std::to_string(hold));
      });
      ASSERT_TRUE(eventually([&] { return running(r.first, 1); }, 60000ms));
      const ProgramRun second = adm("test runperm fs1 " + std::string(r.second) + " 0");
      const bool stillHeld = running(r.first, 1);
      const std::string out = second.out + second.err;
      EXPECT_EQ(second.status, 0) << out << second.err;
      switch (r.then) {
        case Then::Runs:
          decided = stillHeld;
          EXPECT_EQ(out.find(conflict), std::string::npos) << out;
          EXPECT_NE(out.find("Permission to run received.  Sleeping for 0.\n"), std::string::npos) << out;
          break;
        case Then::Waits:
          decided = out.find("Unable to start") != std::string::npos;
          if (!decided) break;
          EXPECT_NE(out.find("Unable to start because " + conflict + "  Waiting until it completes.\n"),
                    std::string::npos) << out;
          EXPECT_NE(out.find(std::string(r.second) + " is finished waiting.  Starting execution now.\n"),
                    std::string::npos) << out;
          EXPECT_NE(out.find("Permission to run received."), std::string::npos) << out;
          break;
        case Then::GivesWay:
          decided = out.find("Permission to run received.") == std::string::npos;
          if (!decided) break;
          EXPECT_NE(out.find("Terminating because " + conflict + "\n"), std::string::npos) << out;
          EXPECT_NE(out.find("Permission to run refused.  errno=16.\n"), std::string::npos) << out;
          break;
      }
      const ProgramRun done = first.get();
      EXPECT_NE(done.out.find("Releasing run permission.\n"), std::string::npos) << done.out;
      EXPECT_FALSE(running(r.first, 1));
    }
    EXPECT_TRUE(decided) << "the first program never held its permission long enough";
  }
}

TEST_F(RunPerm, TheCommandsOwnRefusals) {
  struct {
    const char* line;
    const char* says;
  } cases[] = {
      {"test runperm", "Syntax: test runperm sgName whoAmISupposedToBe [sleepTime]\n"
                       "For example: test runperm sg0 zvadddisk 5\n"},
      {"test runperm fs1", "Syntax: test runperm sgName whoAmISupposedToBe [sleepTime]\n"},
      {"test runperm fs9 zvdf", "Invalid stripe group name 'fs9'\n"},
      {"test runperm fs1 zvnothing", "Invalid whoAmISupposedToBe 'zvnothing'\n"},
      {"test runperm fs1 zvcheckquota online 0", "Permission to run received.  Sleeping for 0.\n"},
      {"test runperm fs1 zvdf", "Permission to run received.  Sleeping for 1.\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun r = adm(c.line);
    EXPECT_EQ(r.status, 0) << c.line;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << c.line << "\n" << r.out;
  }
  // A longer word is another command.
  const ProgramRun r = adm("test runpermx fs1 zvdf");
  EXPECT_NE((r.out + r.err).find("invalid test command.\n"), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find("Permission to run"), std::string::npos) << r.out;
}

}  // namespace
