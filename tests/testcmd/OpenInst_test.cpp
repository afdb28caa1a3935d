// A file opened for the daemon on a running node through the console's
// "test openinst": the instance counts the file and the node's open files
// once, its users keep it while it is hidden and no new one gets in, the
// hider waits for each of them, and the close counts the file closed again.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "vlexd/Fs1Node.h"

namespace {

class OpenInstNode : public Fs1Node {
 protected:
  std::string run(const std::string& args) { return adm("test openinst fs1 " + args).out; }
  // The open-file count of a "what: instances I open files N" line.
  static int openFiles(const std::string& out, const std::string& what) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(what + ": instances (\\d+) open files (\\d+)\n"))) return -1;
    return std::stoi(m[2].str());
  }
};

TEST_F(OpenInstNode, TheRootIsCountedOpenUntilItsInstanceCloses) {
  const struct {
    const char* users;
    const char* hidden;  // the hold word once hidden
    int releases;
  } rows[] = {{"0", "0x40000001", 0}, {"2", "0x40000003", 2}, {"5", "0x40000006", 5}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.users);
    const std::string out = run(std::string("3 ") + r.users);
    EXPECT_NE(out.find("open 3: err 0\n"), std::string::npos) << out << node.log();
    EXPECT_NE(out.find("opened: instances 1 "), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("hidden: hold ") + r.hidden + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("hold while hidden: err 22\n"), std::string::npos) << out;
    // The hider is not done while any user still holds the instance.
    int waiting = 0;
    for (size_t at = out.find("release: idle 0\n"); at != std::string::npos; at = out.find("release: idle 0\n", at + 1))
      waiting++;
    EXPECT_EQ(waiting, r.releases) << out;
    EXPECT_NE(out.find("idle: hold 0x40000001\n"), std::string::npos) << out;
    EXPECT_NE(out.find("close: err 0\n"), std::string::npos) << out;
    const int opened = openFiles(out, "opened"), closed = openFiles(out, "closed");
    ASSERT_GE(opened, 1) << out;
    EXPECT_EQ(closed, opened - 1) << out;
    EXPECT_NE(out.find("closed: instances 0 "), std::string::npos) << out;
  }
}

TEST_F(OpenInstNode, BadArgumentsAreRefusedAndTheDaemonStays) {
  EXPECT_NE(adm("test openinst fs1").out.find("usage: test openinst"), std::string::npos);
  EXPECT_NE(run("3 17").find("usage: test openinst"), std::string::npos);
  EXPECT_NE(adm("test openinst nofs 3").out.find("not"), std::string::npos);
  const std::string none = run("999999");
  EXPECT_NE(none.find("open 999999: err "), std::string::npos) << none;
  EXPECT_EQ(none.find("open 999999: err 0\n"), std::string::npos) << none;
  EXPECT_NE(run("3 1").find("close: err 0\n"), std::string::npos) << node.log();
}

}  // namespace
