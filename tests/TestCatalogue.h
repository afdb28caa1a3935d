#pragma once
// A message catalogue of a test: built with gencat from a message source in
// tests/ into a scratch folder and found through NLSPATH, as the daemon finds
// its own. The catalogue is opened by InitVorleNLS, which the test calls.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "classes/basic/Catalog.h"

extern char** environ;

class TestCatalogue {
 public:
  TestCatalogue() {
    dir_ = std::filesystem::temp_directory_path() /
           ("orvo-cat-" + std::to_string(getpid()) + "-" + std::to_string(serial()++));
    std::filesystem::create_directories(dir_);
    setenv("NLSPATH", (dir_.string() + "/%N").c_str(), 1);
  }
  ~TestCatalogue() {
    CleanupVorleNLS();
    unsetenv("NLSPATH");
    std::filesystem::remove_all(dir_);
  }
  TestCatalogue(const TestCatalogue&) = delete;
  TestCatalogue& operator=(const TestCatalogue&) = delete;

  // source: a message source, relative to tests/.
  void build(const std::string& source) {
    std::string out = (dir_ / "vlex.cat").string();
    std::string src = std::string(ORVO_SOURCE_DIR) + "/tests/" + source;
    const char* argv[] = {"gencat", out.c_str(), src.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawnp(&pid, "gencat", nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "gencat failed";
  }

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
};
