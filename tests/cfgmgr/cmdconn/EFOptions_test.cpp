// File-system options, mount points, contact nodes and quota file systems
// from the real administration script (and from fake scripts that
// record their arguments or fail), in a scratch root.

#include "cfgmgr/cmdconn/EFOptions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cfgmgr/cmdconn/CmdConnInit.h"
#include "cfgmgr/cmdconn/CmdPeer.h"
#include "classes/basic/SysPaths.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/SyncFixture.h"
#include "tasking/ipc/SigChildNotify.h"

namespace {

// A file that cannot be opened reads as an empty string, so its absence shows up in the caller's
// comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of its statement, so the text is complete before chmod.
// The chmod sets the mode whatever the umask is; a script needs its execute bits.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// Gives each test a scratch root of its own. The root is announced twice, by setSysRoot for the
// code in this process and by ORVO_ROOT for the scripts it starts, and the two must name the same
// directory. TearDown clears both before the tree goes, so nothing later resolves paths in a
// removed directory.
class AdminScript : public testing::Test {
 protected:
  // Runs once before the first test of the suite, so this process-wide setup is not repeated for
  // each scratch root.
  static void SetUpTestSuite() {
    synctest::syncTestSetUp();
    SigActionSerialize_Init();
    SCN.classInit();
    cmdConnInit();
  }
  void SetUp() override {
    char tmpl[] = "/tmp/efoptions.XXXXXX";
    root = mkdtemp(tmpl);
    // Parents stand before their children, because mkdir makes one level at a time.
    for (const char* d : {"/var", "/var/vlex", "/var/vlex/etc", "/var/vlex/tmp", "/usr", "/usr/lvq",
                          "/usr/lvq/vlex", "/usr/lvq/vlex/bin"})
      mkdir((root + d).c_str(), 0755);
    setSysRoot(root);
    setenv("ORVO_ROOT", root.c_str(), 1);
    // The real script is the default; a test that wants another overwrites it through useScript.
    useScript(readFile(ORVO_SOURCE_DIR "/platform/scripts/qecommon"));
  }
  void TearDown() override {
    setSysRoot("");
    unsetenv("ORVO_ROOT");
    removeTree(root);
  }
  // Can be called in the middle of a test: the next lookup runs the new text.
  void useScript(const std::string& text) { writeFile(root + "/usr/lvq/vlex/bin/qecommon", text, 0755); }
  void etcFile(const std::string& name, const std::string& text) {
    writeFile(root + "/var/vlex/etc/" + name, text);
  }
  std::string root;
};

TEST_F(AdminScript, OptionsDisksAndMountPointsComeFromTheClusterDefinition) {
  etcFile("fsoptions", "fs1 rw,disks=d1;d2\nfs2 rw,quota,disks=d3\n");
  etcFile("mountpoints", "fs1 /mnt/fs1\n");
  char options[256];
  char mp[EFMountPointMax];
  EXPECT_EQ(getEFOptions("fs1", sizeof options, options, -1, 0, mp), E_OK);
  EXPECT_STREQ(options, "rw,disks=d1;d2");
  EXPECT_STREQ(mp, "/mnt/fs1");
  // The 1 hands skipMountPointCheck to the script. fs2 has no line in mountpoints, so its mount
  // point comes back empty and the call still succeeds.
  EXPECT_EQ(getEFOptions("fs2", sizeof options, options, -1, 1, mp), E_OK);
  EXPECT_STREQ(options, "rw,quota,disks=d3");
  EXPECT_STREQ(mp, "");
  char small[8];
  // Options that do not fit are cut, not refused: 8 bytes hold the 7 characters "rw,disk" and the
  // zero. The mount point may be null when the caller does not want it.
  EXPECT_EQ(getEFOptions("fs1", sizeof small, small, -1, 1, nullptr), E_OK);
  EXPECT_STREQ(small, "rw,disk");

  char disks[EFDiskListMax];
  EXPECT_EQ(getEFDiskList("fs1", disks, -1), E_OK);
  EXPECT_STREQ(disks, "d1;d2");
  EXPECT_EQ(getEFMountPoint("fs1", -1, mp), E_OK);
  EXPECT_STREQ(mp, "/mnt/fs1");

  // An unknown file system: the caller prints its own message.
  CmdPeer peer;
  // 19 is ENODEV on Linux.
  EXPECT_EQ(getEFOptions("fs9", sizeof options, options, peer.daemonFd, 0, nullptr), 19);
  const SeenRecord r = peer.record();
  EXPECT_EQ(r.params.number, 244u);
  EXPECT_EQ(r.format, "The previous error was detected on node %s.\n");
  EXPECT_EQ(getEFMountPoint("fs9", -1, mp), 19);

  int count = 0;
  // Only fs2 has quota among its options. Each name is allocated for the caller, who frees it.
  char* names[MaxQuotaEnabledFS] = {};
  getQuotaEnabledFS(&count, names);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(names[0], "fs2");
  free(names[0]);
}

TEST_F(AdminScript, WithoutOptionsTheNodesOwnMountTableServes) {
  // There is no fsoptions file in this test, so the lookup falls back to the fstab in the scratch
  // root.
  etcFile("fstab", "/dev/fs1 /mnt/fs1 orvo rw:disks=d1;d2 0 0\nfs3 /mnt/fs3 ext4 rw 0 0\n");
  const std::string fstab = root + "/var/vlex/etc/fstab";
  EXPECT_EQ(sysPaths().fstab, fstab);
  CmdPeer peer;
  char options[256];
  char mp[EFMountPointMax];
  EXPECT_EQ(getEFOptions("fs1", sizeof options, options, peer.daemonFd, 0, mp), E_OK);
  // Of the table's fourth field, rw:disks=d1;d2, only the part after the colon comes back.
  EXPECT_STREQ(options, "disks=d1;d2");
  EXPECT_STREQ(mp, "/mnt/fs1");
  SeenRecord r = peer.record();
  EXPECT_EQ(r.params.number, 245u);
  EXPECT_EQ(r.args, cat({be32(4), text0("fs1"), be32(uint32_t(fstab.size() + 1)), text0(fstab)}));

  // fs3 has a line in the table, but one of type ext4 and without /dev/, and it is refused as if
  // it were absent. The user sees the fallback (245), the missing entry (59) and the closing
  // message (244).
  EXPECT_EQ(getEFOptions("fs3", sizeof options, options, peer.daemonFd, 0, mp), 19);
  r = peer.record();
  EXPECT_EQ(r.params.number, 245u);
  r = peer.record();
  EXPECT_EQ(r.params.number, 59u);
  EXPECT_EQ(r.args, cat({be32(4), text0("fs3"), be32(uint32_t(fstab.size() + 1)), text0(fstab)}));
  EXPECT_EQ(peer.record().params.number, 244u);

  // With the table gone as well, the result changes from 19 to ENOENT, and record 60 names the
  // file before the usual 59.
  unlink(fstab.c_str());
  EXPECT_EQ(getEFOptions("fs1", sizeof options, options, peer.daemonFd, 0, mp), ENOENT);
  EXPECT_EQ(peer.record().params.number, 245u);
  r = peer.record();
  EXPECT_EQ(r.params.number, 60u);
  EXPECT_EQ(r.args, cat({be32(uint32_t(fstab.size() + 1)), text0(fstab)}));
  EXPECT_EQ(peer.record().params.number, 59u);
}

TEST_F(AdminScript, NamesWithShellCharactersReachTheScriptAsOneWord) {
  const std::string argsFile = root + "/args";
  // Appends each argument it receives as one line to the args file, then prints an options line
  // and a mount point line that the callers accept.
  useScript("#!/bin/ksh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >>\"$ORVO_ROOT/args\"; done\n"
            "printf '%s\\n' 'rw,disks=d1' '/mnt/x:'\n");
  // Separators, both forms of command substitution, quotes, a pipe, a redirection and a wildcard.
  // A shell that interpreted the name would create one or more of p1 to p4.
  const std::string name = "fs 1;touch " + root + "/p1 `touch " + root + "/p2` $(touch " + root +
                           "/p3) '\" | & > " + root + "/p4 *";
  char options[64];
  char mp[EFMountPointMax];
  EXPECT_EQ(getEFOptions(name.c_str(), sizeof options, options, -1, 1, mp), E_OK);
  EXPECT_EQ(getEFMountPoint(name.c_str(), -1, mp), E_OK);
  char* nodes = nullptr;
  int port = 0, method = 0;
  // Only the arguments that reach the script matter here, so the list itself is not checked; free
  // accepts null if there is none.
  getContactList(name.c_str(), &nodes, &port, &method);
  free(nodes);
  // The name holds no newline, so a name split into several words would show as extra lines.
  EXPECT_EQ(readFile(argsFile), "getEFOptions\n" + name + "\nskipMountPointCheck\ngetMountPoint\n" +
                                    name + "\ngetContactNodes\n" + name + "\n");
  for (const char* p : {"/p1", "/p2", "/p3", "/p4"})
    EXPECT_NE(access((root + p).c_str(), F_OK), 0) << p;
}

TEST_F(AdminScript, TheScriptsErrorsAndFailuresReachTheUser) {
  useScript("#!/bin/ksh\nprintf '%s\\n' 'no such thing' >&2\nexit 5\n");
  CmdPeer peer;
  char options[64];
  // The script's exit status is the result of the call.
  EXPECT_EQ(getEFOptions("fs1", sizeof options, options, peer.daemonFd, 0, nullptr), 5);
  SeenRecord r = peer.record();
  // The script's own text goes as an argument of "%s", so a percent sign in it is not taken for a
  // conversion. Its length is 15: 13 characters, the newline and the zero.
  EXPECT_EQ(r.format, "%s");
  EXPECT_EQ(r.args, cat({be32(15), text0("no such thing\n")}));
  r = peer.record();
  EXPECT_EQ(r.params.number, 181u);
  EXPECT_EQ(r.format, "qecommon getEFOptions %s failed. Return code %d.\n");
  EXPECT_EQ(r.args, cat({be32(4), text0("fs1"), be32(5)}));
  EXPECT_EQ(peer.record().params.number, 244u);

  // Success without an option line is a failure too.
  useScript("#!/bin/ksh\nprintf '%s\\n' 'rw'\n");
  // The line "rw" names no disks, so the call fails with E_INVAL, while the record still reports
  // the script's own status, 0.
  EXPECT_EQ(getEFOptions("fs1", sizeof options, options, peer.daemonFd, 0, nullptr), E_INVAL);
  r = peer.record();
  EXPECT_EQ(r.args, cat({be32(4), text0("fs1"), be32(0)}));
  EXPECT_EQ(peer.record().params.number, 244u);
}

TEST_F(AdminScript, ContactNodesAndTheirSettings) {
  etcFile("contactnodes", "remote1 n1, n2 TCPPORT=1300 refreshMethod=2\nremote2 a tcpPort=0\n");
  char* names = nullptr;
  int port = 0, method = 0;
  getContactList("remote1", &names, &port, &method);
  ASSERT_NE(names, nullptr);
  // The names lie one after another in a single block, each with its zero, and an empty string
  // ends them: n1 at 0, n2 at 3, the end at 6. The comma is dropped, and the settings are
  // recognised in either case and kept out of the list.
  EXPECT_STREQ(names, "n1");
  EXPECT_STREQ(names + 3, "n2");
  EXPECT_STREQ(names + 6, "");
  EXPECT_EQ(port, 1300);
  EXPECT_EQ(method, 2);
  free(names);

  getContactList("remote2", &names, &port, &method);
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(names, "a");
  // A port of 0 is not taken as a setting: the word stays in the list like a name and the port
  // becomes 1191. The variables still held 1300 and 2 from remote1, so the call stores its
  // defaults.
  EXPECT_STREQ(names + 2, "tcpPort=0");
  EXPECT_EQ(port, 1191);
  EXPECT_EQ(method, 0);
  free(names);

  // names still holds the freed pointer, so the null below must come from this call.
  getContactList("remote3", &names, &port, &method);
  EXPECT_EQ(names, nullptr);
}

TEST(AdminScriptLines, MountPointsAndAttributes) {
  // The path ends at the last colon, so /mnt/a:b:c gives /mnt/a:b, and blanks before that colon
  // go. A line without a colon or without a leading slash gives an empty string.
  const std::pair<const char*, const char*> mounts[] = {
      {"/mnt/fs1  : more text", "/mnt/fs1"}, {"/mnt/a:b:c", "/mnt/a:b"},
      {"/mnt/fs1", ""},                       {"mnt/fs1:", ""},
      {"/:", "/"},
  };
  for (auto [line, expect] : mounts) {
    char mp[EFMountPointMax];
    parseMountpoint(line, mp);
    EXPECT_STREQ(mp, expect) << line;
  }
  struct AttrCase {
    const char* line;
    Errno rc;
    const char* name;
    const char* value;
  };
  // Blanks around the name and the value go, those inside the value stay. The name is required;
  // the value may be empty.
  const AttrCase attrs[] = {
      {"  size = 4 ", E_OK, "size", "4"},
      {"\tkey=value with blanks\t\n", E_OK, "key", "value with blanks"},
      {"= 4", E_INVAL, nullptr, nullptr},
      {"size 4", E_INVAL, nullptr, nullptr},
      {"   ", E_INVAL, nullptr, nullptr},
      {"a=", E_OK, "a", ""},
  };
  for (const AttrCase& c : attrs) {
    SCOPED_TRACE(c.line);
    // A writable copy, since parseAttr takes a char*; it stays alive until name and value are
    // compared.
    std::string line = c.line;
    char* name = nullptr;
    char* value = nullptr;
    EXPECT_EQ(parseAttr(line.data(), &name, &value), c.rc);
    if (c.rc == E_OK) {
      EXPECT_STREQ(name, c.name);
      EXPECT_STREQ(value, c.value);
    }
  }
}

}  // namespace
