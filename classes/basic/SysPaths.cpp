/*
 * Builds the table of paths from a root prefix and keeps it in one static object, filled from the
 * environment on first use. setSysRoot overwrites that object in place, so references obtained
 * earlier show the new paths.
 */
#include "classes/basic/SysPaths.h"

#include <cstdlib>

namespace {

SysPaths makePaths(const std::string& root) {
  SysPaths p;
  p.root = root;
  p.etcDir = root + "/var/vlex/etc";
  p.genDir = root + "/var/vlex/gen";
  p.tmpDir = root + "/var/vlex/tmp";
  p.sslDir = root + "/var/vlex/ssl";
  p.installDir = root + "/usr/lvq/vlex";
  p.binDir = p.installDir + "/bin";
  p.device = root + "/dev/qk0";
  p.traceDevice = root + "/dev/trace0";
  p.mountHelperPid = root + "/tmp/vlexmnthelp.pid";
  p.dumpDir = root + "/tmp/vlex";
  p.shell = "/bin/ksh";  // the system's shell is installed, never moved
  p.configFile = "vlex.cfg";
  p.catalogue = "vlex.cat";
  p.fstab = p.etcDir + "/fstab";
  // Set after the prefixed default, so a non-empty ORVO_DEVICE is taken whole, without root.
  if (const char* dev = std::getenv("ORVO_DEVICE"); dev && *dev) p.device = dev;
  return p;
}

SysPaths& current() {
  static SysPaths paths = [] {
    const char* root = std::getenv("ORVO_ROOT");
    return makePaths(root ? root : "");
  }();
  return paths;
}

}  // namespace

const SysPaths& sysPaths() { return current(); }

void setSysRoot(const std::string& root) { current() = makePaths(root); }
