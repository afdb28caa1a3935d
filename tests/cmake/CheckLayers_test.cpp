// The layer check on a small tree of three layers, one fault at a time: a
// sound tree passes; a use against the order, an include against it, and a
// library or program that calls one its DEPS do not name each fail it with
// a line that names the fault.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ProcessWait.h"
#include "tests/support/ScratchDir.h"

// Builds a throwaway CMake project of two libraries and a program, and runs the layer check script
// on it as a child process. Each test takes a Tree, changes the strings that carry its fault, and
// has make() write it to the scratch directory. check() then runs the script alone or with the
// build tree, and build() configures and compiles in between where symbols are needed. Results
// come back as an exit code and the captured output, which the tests search for the expected line.
extern char** environ;

namespace {

// The tree's files; each case changes one of them.
struct Tree {
  std::string lowCpp = "#include \"low/Low.h\"\nint lowValue() { return 1; }\n";
  std::string highCpp =
      "#include \"high/High.h\"\n#include \"low/Low.h\"\nint highValue() { return lowValue() + 1; }\n";
  std::string appCpp = "#include \"high/High.h\"\nint main() { return highValue() == 2 ? 0 : 1; }\n";
  // Empty leaves the call as orvo_component(orvo_low ), a library that declares no dependency.
  std::string lowDeps = "";
  std::string highDeps = "DEPS orvo_low";
  std::string appDeps = "DEPS orvo_high";
};

// The code stays -1 when the child could not be started, so a failed spawn never looks like exit
// code 0.
struct Outcome {
  int code = -1;
  std::string output;
};

void writeFile(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the text is on disk before a
  // child process reads it.
  std::ofstream(path) << text;
}

Outcome run(const std::vector<std::string>& args, const std::string& logPath) {
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the spawn; the cast is there because
  // posix_spawnp takes pointers to non-const char.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Truncation keeps an earlier run's text out of this result, as check() uses the same log each
  // time.
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open: descriptor 2 becomes a copy of the new descriptor 1, so both streams
  // share one file offset and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  Outcome r;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    // A wait interrupted by a signal returns -1 and is repeated, so status is filled in before it
    // is decoded.
    while (waitpid(pid, &status, 0) < 0) {
    }
    r.code = exitCodeOf(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream in(logPath);
  std::stringstream text;
  text << in.rdbuf();
  r.output = text.str();
  return r;
}

class CheckLayersTest : public testing::Test {
 protected:
  // Returns void because the ASSERT macros need it. It rewrites every source file, so a loop can
  // call it again without carrying over the previous case's fault.
  void make(const Tree& t) {
    ASSERT_FALSE(dir.path().empty());
    for (const char* d : {"cmake", "low", "high", "app"}) ASSERT_EQ(makeDirs(dir / d), 0);
    writeFile(dir / "CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.20)\n"
              "project(LayersFixture LANGUAGES CXX)\n"
              "find_package(Threads REQUIRED)\n"
              "include(" ORVO_SOURCE_DIR "/cmake/Orvo.cmake)\n"
              "set(ORVO_COMPONENT_DIRS\n  low\n  high\n  app\n)\n"
              "foreach(d IN LISTS ORVO_COMPONENT_DIRS)\n  add_subdirectory(${d})\nendforeach()\n");
    // The rows run from the lowest layer up: orvo_high may use orvo_low, not the reverse.
    writeFile(dir / "cmake/Layers.txt",
              "base       orvo_low      low\n"
              "mid        orvo_high     high\n"
              "programs   app           app/main.cpp\n");
    writeFile(dir / "low/CMakeLists.txt", "orvo_component(orvo_low " + t.lowDeps + ")\n");
    writeFile(dir / "high/CMakeLists.txt", "orvo_component(orvo_high " + t.highDeps + ")\n");
    writeFile(dir / "app/CMakeLists.txt", "orvo_program(app SOURCES main.cpp " + t.appDeps + ")\n");
    writeFile(dir / "low/Low.h", "#pragma once\nint lowValue();\n");
    writeFile(dir / "high/High.h", "#pragma once\nint highValue();\n");
    writeFile(dir / "low/Low.cpp", t.lowCpp);
    writeFile(dir / "high/High.cpp", t.highCpp);
    writeFile(dir / "app/main.cpp", t.appCpp);
  }

  Outcome build() {
    Outcome c = run({"cmake", "-S", dir.path(), "-B", dir / "build", "-G", "Ninja"}, dir / "cmake.log");
    // A failed configure is returned with its own log, so the caller prints the cmake error and
    // not that of a pointless build.
    if (c.code != 0) return c;
    return run({"cmake", "--build", dir / "build"}, dir / "build.log");
  }

  // The check before a build, or with the build tree when built is set.
  Outcome check(bool built) {
    std::vector<std::string> args = {"cmake", "-DORVO_LAYERS_TOP=" + dir.path()};
    if (built) args.push_back("-DORVO_BUILD_DIR=" + (dir / "build"));
    // The definitions have to come before -P, or the script would not see them.
    args.push_back("-P");
    args.push_back(ORVO_SOURCE_DIR "/cmake/CheckLayers.cmake");
    return run(args, dir / "check.log");
  }

  // GoogleTest makes a new fixture for each test, so tests do not share a directory, but the cases
  // looped over within one test do.
  ScratchDir dir{"orvo-layers"};
};

TEST_F(CheckLayersTest, SoundTreePassesBeforeAndAfterItsBuild) {
  make(Tree{});
  Outcome before = check(false);
  EXPECT_EQ(before.code, 0) << before.output;
  Outcome b = build();
  ASSERT_EQ(b.code, 0) << b.output;
  Outcome after = check(true);
  EXPECT_EQ(after.code, 0) << after.output;
  EXPECT_NE(after.output.find("declares every library it calls"), std::string::npos) << after.output;
}

// Faults that the table and the sources show, before anything is built.
TEST_F(CheckLayersTest, UsesAgainstTheOrderFailBeforeTheBuild) {
  struct Case {
    const char* what;
    Tree tree;
    const char* line;
  };
  Tree upward;
  // highDeps still names orvo_low, so the two libraries now depend on each other; nothing is
  // configured here, only checked.
  upward.lowDeps = "DEPS orvo_high";
  Tree upwardInclude;
  // DEPS stay sound here, so the fault can only be found by reading the sources.
  upwardInclude.lowCpp = "#include \"low/Low.h\"\n#include \"high/High.h\"\nint lowValue() { return 1; }\n";
  Tree unknown;
  unknown.highDeps = "DEPS orvo_low orvo_nowhere";
  const Case cases[] = {
      {"DEPS naming a library above", upward, "orvo_low depends on orvo_high, which is not below it"},
      {"an include of a header above", upwardInclude,
       "low/Low.cpp (orvo_low) includes high/High.h (orvo_high), which is not below it"},
      {"DEPS naming a library without an entry", unknown,
       "orvo_high depends on orvo_nowhere, which has no entry in cmake/Layers.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(c.tree);
    Outcome r = check(false);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
  }
}

// A missing DEPS entry links as long as some program's link line happens to
// name the library after the caller; only the build tree's symbols show it.
TEST_F(CheckLayersTest, MissingDepsEntryFailsOnTheBuildTree) {
  struct Case {
    const char* what;
    Tree tree;
    const char* line;
  };
  Tree library;
  library.highDeps = "";
  // The program names orvo_low itself, so lowValue() resolves at link time although orvo_high, its
  // caller, no longer declares it.
  library.appDeps = "DEPS orvo_high orvo_low";
  Tree program;
  // appDeps still names only orvo_high. The sum is 2 + 1 = 3.
  program.appCpp =
      "#include \"high/High.h\"\n#include \"low/Low.h\"\n"
      "int main() { return highValue() + lowValue() == 3 ? 0 : 1; }\n";
  const Case cases[] = {
      {"a library", library, "orvo_high calls lowValue() of orvo_low, which its DEPS do not name"},
      {"a program", program, "app calls lowValue() of orvo_low, which its DEPS do not name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(c.tree);
    // Passing here shows that the table and sources alone do not reveal the fault. In the second
    // case a build directory is already there, but check(false) does not hand it to the script.
    EXPECT_EQ(check(false).code, 0);
    Outcome b = build();
    // The link has to succeed first, since the next check works on what this build made.
    ASSERT_EQ(b.code, 0) << b.output;
    Outcome r = check(true);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
  }
}

}  // namespace
