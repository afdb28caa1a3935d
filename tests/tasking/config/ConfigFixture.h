#pragma once
// A scratch configuration directory, this node's interfaces pinned, and the
// parser's console messages captured without their time prefix.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "classes/basic/Console.h"
#include "classes/zvcomm/LlcAddrs.h"
#include "tasking/config/ConfigFile.h"
#include "tasking/config/ConfigKeys.h"
#include "tests/support/ScratchDir.h"

inline IpAddr ip(const char* dotted) { return IpAddr(inet_addr(dotted)); }

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    setConfigDir(dir.c_str());
    setConsoleClock([] { return time_t{0}; });
    char when[26];
    prefix = std::string(consoleTime(when)) + ": ";
    configReset();
    // This node: one address, so that sections can name it.
    llc_my_interfaces.clear();
    llc_my_interfaces.addip(ip("10.9.8.7"), ip("255.255.255.0"));
    cfgLocalInterfaces = {llc_known_interfaces, llc_is_my_interface};
  }
  void TearDown() override {
    setConfigDir(nullptr);
    setConsoleClock(nullptr);
    llc_my_interfaces.clear();
    configReset();
  }

  std::string path() const { return dir + "/vlex.cfg"; }
  void write(const std::string& text) { std::ofstream(path()) << text; }

  // Runs one pass over text; err gets the messages without time prefixes.
  int pass(int n, const std::string& text) {
    write(text);
    return passOnly(n);
  }
  int passOnly(int n) {
    testing::internal::CaptureStderr();
    int rc = parse_cfg("vlex.cfg", n);
    err = strip(testing::internal::GetCapturedStderr());
    return rc;
  }
  // Both passes and the cross-checks, as the start-up runs them.
  int both(const std::string& text) {
    write(text);
    testing::internal::CaptureStderr();
    int rc = parse_cfg("vlex.cfg", 1);
    if (rc == 0) rc = parse_cfg("vlex.cfg", 2);
    if (rc == 0) check_cfg();
    err = strip(testing::internal::GetCapturedStderr());
    return rc;
  }
  std::string strip(std::string s) const {
    for (size_t at; (at = s.find(prefix)) != std::string::npos;) s.erase(at, prefix.size());
    return s;
  }
  std::string bad(int lineNo) const {
    return "Bad config file entry in " + path() + ", line " + std::to_string(lineNo) + ".\n";
  }
  std::string range(const std::string& value, const std::string& name, const std::string& min,
                    const std::string& max, const std::string& used) const {
    return "Value '" + value + "' for '" + name + "' is out of range in " + path() +
           ".\n  Valid values are " + min + " through " + max + ". " + used + " used.\n";
  }

  ScratchDir scratch{"orvo-config"};
  const std::string dir = scratch.path();
  std::string prefix, err;
};
