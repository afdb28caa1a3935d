/*
 * Prints a command's usage from one table of catalogue messages, and answers a command that this
 * daemon cannot run. printCmdUsage walks the whole table and prints the rows of the given code in
 * table order, so one usage text may be spread over several rows. For each row, arg puts the
 * caller's program name where the Prog marker stands. answerUnservedCmd chooses between that
 * usage, the missing-device message and the line that the command is not available; its result is
 * an error in each case. The table is constant, so calls share no changing state.
 */
#include "cfgmgr/cmdconn/CmdUsage.h"

#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "cfgmgr/cmdproto/CmdCodes.h"

namespace {

// Stands for the program's name among a line's arguments.
const char Prog[] = "";

// One line of a usage text: a catalogue message printed with its arguments.
struct UsageLine {
  // Not unique: CmdCodeCreateFS and CmdCodeChangeFS have five rows each. For CmdCodeChangeFS some
  // rows are pieces of one printed line: message 64 leaves its brace open without a newline, 65
  // goes on from there and 67 closes it, so sorting the rows would garble the text.
  int code;
  // The message's place in the catalogue, together with number. CmdCodeQuotaOn and CmdCodeQuotaOff
  // share 1, 142, so their texts have to stay the same.
  int set;
  int number;
  // Its %s conversions take args from the left. A sixth conversion would need a longer args array
  // and one more argument in printCmdUsage.
  const char* text;
  // Unset entries are null. A text that names the program twice, such as that of
  // CmdCodeChangeDisk, needs Prog twice; CmdCodeListFS uses all five entries, the last four being
  // options put into the text.
  const char* args[5];
};

// In the order each command prints them; a command's lines lie together.
const UsageLine usageLines[] = {
    {CmdCodeCreateFS, 8, 117,
     "Usage: %s Device {-d \"DiskDescList\"|-F FileName}\n"
     "           [-n NumNodes] [-a AvgFileSize] [-l LogicalSectorSize]\n"
     "           [-f MinFragmentSize] [-i InodeSize]\n"
     "           [-I IndirectSize] [ -L LogFileSize ]\n"
     "           [-m DefaultMetadataReplicas] [-M MaxMetadataReplicas]\n"
     "           [-r DefaultDataReplicas] [-R MaxDataReplicas]\n"
     "           [-p PrefetchBuffers] [-w MaxExpectedIOTime]\n"
     "           [-v {yes | no}]\n"
     "           [-c MaxConcurrentIOoperationsPerDisk]\n"
     "           [-x tokenPrefetchLevel]\n"
     "           [-N MaxNumInodes]\n",
     {Prog}},
    {CmdCodeCreateFS, 8, 121, "           [-z {yes | no}]\n", {}},
    {CmdCodeCreateFS, 8, 150, "           [-D {posix | nfs4}]\n", {}},
    {CmdCodeCreateFS, 8, 164, "           [-k {posix | nfs4 | all}]\n", {}},
    {CmdCodeCreateFS, 8, 166, "           [-u {yes | no}]\n", {}},
    {CmdCodeDeleteFS, 8, 93, "Usage: %s Device\n", {Prog}},
    {CmdCodeListFS, 28, 71,
     "Usage: %s Device [-s] [-l] [-f] [-i] [-I]%s\n"
     "                     [-E] [-S] [-m] [-M] [-r] [-R] [-p] [-w]%s\n"
     "                     [-a] [-n] [-c] [-B] [-Q] [-F]%s [-V] [-x] [-d] [-L]%s\n",
     {Prog, " [-k]", " [-D]", " [-z]", " [-u]"}},
    {CmdCodeChangeFS, 28, 63,
     "Usage: %s Device\n"
     "                     [-c MaxConcurrentIOs] \n"
     "                     [-D {posix | nfs4}] \n"
     "                     [-k {posix | nfs4 | all}]\n"
     "                     [-m DefaultMetadataReplicas] [-M MaxMetadataReplicas]\n"
     "                     [-r DefaultDataReplicas] [-R MaxDataReplicas]\n"
     "                     [-p PrefetchBuffers]\n"
     "                     [-w MaxExpectedIOTime]\n"
     "                     [-x tokenPrefetchLevel]\n"
     "                     [-F MaxNumInodes]\n"
     "                     [-Q {yes | no}]\n"
     "                     [-V]\n",
     {Prog}},
    {CmdCodeChangeFS, 28, 64, "                     [-s {random | balancedRandom | roundRobin", {}},
    {CmdCodeChangeFS, 28, 65, " | balancedRoundRobin", {}},
    {CmdCodeChangeFS, 28, 67, "}]\n", {}},
    {CmdCodeChangeFS, 28, 68, "[-z {yes | no}]\n", {}},
    {CmdCodeAddDisk, 7, 25,
     "Usage: %s Device {\"DiskDesc[;DiskDesc...]\" | -F DescFile} [-a] [-r]\n"
     "                        [-v {yes | no}] [-N {all | mount | NodeName[,NodeName...]}]\n",
     {Prog}},
    {CmdCodeDelDisk, 7, 26,
     "Usage: %s Device {-d \"DiskName[;DiskName]\" | -F FileName}\n"
     "                        [-a] [-c] [-p] [-r]\n"
     "                        [-N {all | mount | NodeName[,NodeName...]}]\n",
     {Prog}},
    {CmdCodeReplaceDisk, 7, 10,
     "Usage: %s Device DiskName {\"DiskDesc[;DiskDesc...]\" | -F  DescFile} [-n]\n"
     "                        [-v {yes | no}] [-N {all | mount | NodeName[,NodeName...]}]\n",
     {Prog}},
    {CmdCodeChangeDisk, 1, 241,
     "Usage: %s Device {resume | start} -a [-N {all | mount | NodeName[,NodeName...]}]\n"
     "          or\n"
     "       %s Device {suspend | resume | stop | start | change}\n"
     "                       -d \"DiskDesc[;DiskDesc...]\"\n"
     "                       [-N | {all | mount | NodeName[,NodeName...]}]\n",
     {Prog, Prog}},
    {CmdCodeListDisk, 1, 33, "Usage: %s Device [-d \"DiskName[;DiskName]\" ] [-e] [-i] [-L]\n", {Prog}},
    {CmdCodeFsck, 38, 6,
     "Usage: %s Device [-n | -y] [-v | -V] [-c | -o] [-t Directory] "
     "[-N {all | mount | NodeName[,NodeName...]}]\n",
     {Prog}},
    {CmdCodeRestripeFS, 1, 62, "Usage: %s Device {-m | -r | -b} [-N {all | mount | NodeName[,NodeName...]}]\n",
     {Prog}},
    {CmdCodeDf, 8, 123, "Usage: %s Device [-m|-d|-F] [-q]\n", {Prog}},
    {CmdCodeQuotaOn, 1, 142, "Usage: %s [-u] [-g] [-v] {Device[ Device...] | -a}\n", {Prog}},
    {CmdCodeQuotaOff, 1, 142, "Usage: %s [-u] [-g] [-v] {Device[ Device...] | -a}\n", {Prog}},
    {CmdCodeReportQuota, 1, 149, "Usage: %s [-e] [-g] [-q] [-u] [-n] [-v] {Device[ Device...] | -a}\n", {Prog}},
    {CmdCodeEditQuota, 1, 243,
     "Usage: %s {-u [-p ProtoUser] User... |\n"
     "                  -g [-p ProtoGroup] Group... |\n"
     "                  -d {-u User... | -g Group...} |\n"
     "                  -t {-u | -g}}\n",
     {Prog}},
    {CmdCodeCheckQuota, 1, 150,
     "Usage: %s [-v] {Device[ Device...] | -a}\n"
     "            or\n"
     "       %s {[-u UserQuotaFilename] | [-g GroupQuotaFilename]} Device\n",
     {Prog, Prog}},
    {CmdCodeDefragFS, 36, 1, "Usage: %s Device [-i] [-u BlkUtilPct] [-v]\n", {Prog}},
    {CmdCodeCrSnapshot, 8, 2, "Usage: %s Device Directory\n", {Prog}},
    {CmdCodeDelSnapshot, 8, 14, "Usage: %s Device Directory\n", {Prog}},
    {CmdCodeResSnapshot, 8, 19, "Usage: %s Device Directory [-c]\n", {Prog}},
    {CmdCodeLsSnapshot, 8, 41, "Usage: %s Device [-d][-Q]\n", {Prog}},
    {CmdCodeDefQuotaOn, 1, 143, "Usage: %s [-u] [-g] [-v] [-d] {Device[ Device...] | -a}\n", {Prog}},
    {CmdCodeDefQuotaOff, 1, 144, "Usage: %s [-u] [-g] [-v] {Device[ Device...] | -a}\n", {Prog}},
    {CmdCodeDefEditQuota, 1, 145, "Usage: %s {-u | -g } Device\n", {Prog}},
    {CmdCodeSnapLatest, 8, 54, "Usage: %s Device [-q | -d | -s snapLatestName ]\n", {Prog}},
    {CmdCodeSnapDir, 8, 161, "Usage: %s Device [-q]\n   or: %s Device [-r | -a ] [ -s snapDirName ]\n",
     {Prog, Prog}},
    {CmdCodeFileID, 8, 155, "Usage: %s Device -F DescFile\n", {Prog}},
    {CmdCodeFsCtl, 8, 167,
     "Usage: %s Device { suspendandflush | resume }\n    or %s Device include -F DescFile\n",
     {Prog, Prog}},
    {CmdCodeNsdAccessInfo, 1, 43, "Usage: %s Device\n", {Prog}},
};

// The debug file-system tool names no usage: without a device it says so.

constexpr int UnavailableSet = 1;
constexpr int UnavailableNumber = 400;

const char* arg(const UsageLine& l, int i, const char* program) {
  const char* a = l.args[i];
  // Compares addresses, not characters, so an entry is replaced only when the row names Prog
  // itself. Null becomes an empty string because printCmdUsage passes all five entries, however
  // few the text uses.
  return a == Prog ? program : a != nullptr ? a : "";
}

}  // namespace

bool printCmdUsage(int fd, int code, const char* program) {
  bool printed = false;
  for (const UsageLine& l : usageLines) {
    // The loop does not stop after a match, since later rows may continue the same text.
    if (l.code != code) continue;
    eprintf(fd, l.set, l.number, l.text, arg(l, 0, program), arg(l, 1, program),
            arg(l, 2, program), arg(l, 3, program), arg(l, 4, program));
    printed = true;
  }
  return printed;
}

Errno answerUnservedCmd(int fd, int code, int argc, char** argv) {
  const char* program = argc >= 1 ? argv[0] : "";
  if (argc <= 1) {
    // Tested before the usage table because this code has no row there: it would otherwise get the
    // line that the command is not available, and 22 instead of 19.
    if (code == CmdCodeDbFS) {
      printCLEM(fd, CLEM_NO_DEVICE);
      return E_NODEV;
    }
    // A code without a usage row prints nothing here and goes on to the line below. With argc 2
    // this block is skipped, so a command that was given arguments gets that line even when it has
    // a usage text.
    if (printCmdUsage(fd, code, program)) return E_INVAL;
  }
  eprintf(fd, UnavailableSet, UnavailableNumber,
          "The %s command is not available on this system.\n", program);
  return E_INVAL;
}
