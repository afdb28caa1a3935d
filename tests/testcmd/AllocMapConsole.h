#pragma once
// A daemon of fs1 driven through "test allocmap" over a scratch map file
// (reserved record 8 of fs1's inode file).

#include <string>

#include "tests/support/IAllocOutput.h"
#include "vlexd/Fs1Node.h"

class AllocMapConsole : public Fs1Node {
 protected:
  std::string allocmap(const std::string& ops) { return adm("test allocmap fs1 8 " + ops).out; }
  static int number(const std::string& out, const std::string& key) {
    return iallocout::number(out, key);
  }
  static bool has(const std::string& out, const std::string& s) {
    return out.find(s) != std::string::npos;
  }
};
