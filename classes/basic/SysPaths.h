#pragma once
// Every fixed path of the system, in one place. Tests and the multi-node
// fixture move the whole tree with setSysRoot(); nothing else spells a path.

#include <string>

struct SysPaths {
  std::string root;           // "" in production; a scratch folder in tests
  std::string etcDir;         // configuration directory, "/var/vlex/etc"
  std::string genDir;         // generated state, "/var/vlex/gen"
  std::string tmpDir;         // "/var/vlex/tmp"
  std::string sslDir;         // "/var/vlex/ssl"
  std::string installDir;     // installation directory, "/usr/lvq/vlex"
  std::string binDir;         // installDir + "/bin"
  std::string device;         // the kernel device, "/dev/qk0"
  std::string traceDevice;    // "/dev/trace0"
  std::string mountHelperPid; // "/tmp/vlexmnthelp.pid"
  std::string dumpDir;        // data-structure dumps, "/tmp/vlex"
  std::string shell;          // "/bin/ksh"
  std::string configFile;     // "vlex.cfg"
  std::string catalogue;      // "vlex.cat"
  // The node's own mount table, where file-system options are looked up
  // when the administration script cannot give them: etcDir + "/fstab".
  std::string fstab;

  // etcDir + "/" + name, and the like.
  std::string etc(const std::string& name) const { return etcDir + "/" + name; }
  std::string gen(const std::string& name) const { return genDir + "/" + name; }
  std::string tmp(const std::string& name) const { return tmpDir + "/" + name; }
  std::string ssl(const std::string& name) const { return sslDir + "/" + name; }
  std::string bin(const std::string& name) const { return binDir + "/" + name; }
};

// The paths in force. Read once from the environment: ORVO_ROOT prefixes the
// system's folders and devices, ORVO_DEVICE names the device socket alone.
const SysPaths& sysPaths();

// Moves every path below root ("" restores the real paths). Not thread-safe:
// call it before any thread reads the paths.
void setSysRoot(const std::string& root);
