/*
 * Maps a thin program's name to a command code and sends the caller's argument vector to the local
 * daemon under that code. A table row also picks how the request's name is derived and which extra
 * rule applies, so runThinCommand is one path for all programs: refuse, join the ids, name the
 * request, run the dialogue, map the result. Refusal and id joining come before checkDaemon, so a
 * failure there ends the program without a dialogue.
 */
#include "cfgmgr/cmds/ThinCommands.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/cmdclient/ClientAttach.h"
#include "cfgmgr/cmdclient/CmdClient.h"
#include "cfgmgr/cmdproto/CmdCodes.h"

namespace {

using N = ThinName;
using X = ThinExtra;

const ThinCommand table[] = {
    {"zvcrfs", CmdCodeCreateFS, N::Arg1, X::None},
    {"zvdelfs", CmdCodeDeleteFS, N::Arg1, X::None},
    {"zvlsfs", CmdCodeListFS, N::Arg1, X::None},
    {"zvchfs", CmdCodeChangeFS, N::Arg1, X::None},
    {"zvadddisk", CmdCodeAddDisk, N::Arg1, X::None},
    {"zvdeldisk", CmdCodeDelDisk, N::Arg1, X::None},
    {"zvrpldisk", CmdCodeReplaceDisk, N::Arg1, X::None},
    {"zvchdisk", CmdCodeChangeDisk, N::Arg1, X::None},
    {"zvlsdisk", CmdCodeListDisk, N::Arg1, X::None},
    {"zvfsck", CmdCodeFsck, N::Arg1, X::None},
    {"zvrestripefs", CmdCodeRestripeFS, N::Arg1, X::None},
    {"zvdbfs", CmdCodeDbFS, N::Arg1, X::None},
    {"zvdf", CmdCodeDf, N::Arg1, X::None},
    {"zvquotaon", CmdCodeQuotaOn, N::Empty, X::None},
    {"zvquotaoff", CmdCodeQuotaOff, N::Empty, X::None},
    {"zvlsquota", CmdCodeListQuota, N::Empty, X::ListQuota},
    {"zvrepquota", CmdCodeReportQuota, N::Empty, X::None},
    {"zvedquota", CmdCodeEditQuota, N::Empty, X::None},
    {"zvcheckquota", CmdCodeCheckQuota, N::Empty, X::None},
    {"zvstatus", CmdCodeStatus, N::Status, X::Status},
    {"zvctl", CmdCodeControl, N::Empty, X::None},
    {"zvchpool", CmdCodeChangePool, N::Empty, X::None},
    {"zvdefragfs", CmdCodeDefragFS, N::Arg1, X::None},
    {"zvchmgr", CmdCodeChangeMgr, N::Empty, X::None},
    {"zvdsh", CmdCodeRemote, N::Empty, X::None},
    {"zvcrsnapshot", CmdCodeCrSnapshot, N::Arg1, X::None},
    {"zvdelsnapshot", CmdCodeDelSnapshot, N::Arg1, X::None},
    {"zvressnapshot", CmdCodeResSnapshot, N::Arg1, X::None},
    {"zvlssnapshot", CmdCodeLsSnapshot, N::Arg1, X::SnapOneArg},
    {"zvdefquotaon", CmdCodeDefQuotaOn, N::Empty, X::None},
    {"zvdefquotaoff", CmdCodeDefQuotaOff, N::Empty, X::None},
    {"zvdefedquota", CmdCodeDefEditQuota, N::Empty, X::None},
    {"zvsnaplatest", CmdCodeSnapLatest, N::Arg1, X::SnapTwoArgs},
    {"zvsnapdircmd", CmdCodeSnapDir, N::Arg1, X::SnapTwoArgs},
    {"zvfileid", CmdCodeFileID, N::Arg1, X::None},
    {"zvfsctl", CmdCodeFsCtl, N::Arg1, X::None},
    {"zvauth", CmdCodeAuth, N::Arg1, X::None},
    {"zvnsdaccess", CmdCodeNsdAccessInfo, N::Arg1, X::None},
};
constexpr int TableSize = sizeof table / sizeof table[0];
// A row added or removed has to be matched here, or the build stops.
static_assert(TableSize == 38);

// Groups zvlsquota gathers; a caller in more gets EINVAL from getgroups.
constexpr int MaxGroups = 32;
// The longest vector zvlsquota may send with the ids joined.
constexpr int MaxListQuotaArgs = 52;
// Results for which "zvstatus -m" exits with ExitStatusUnavailable.
constexpr int StatusMappedResults[] = {5, 126, 218};
constexpr int ExitStatusUnavailable = 2;
constexpr int ExitRefused = 1;

const char* requestName(const ThinCommand& cmd, int argc, char** argv) {
  switch (cmd.name) {
    case N::Arg1:
      // Taken as it stands, even when argv[1] is an option.
      return argc >= 2 ? argv[1] : "";
    case N::Empty:
      return "";
    case N::Status:
      // "zvstatus fs1" and "zvstatus -m fs1" both name fs1. "zvstatus -1", a lone "-m" and
      // "zvstatus fs1 x" name nothing.
      if (argc == 2 && strcmp(argv[1], "-m") != 0 && strcmp(argv[1], "-1") != 0) return argv[1];
      if (argc >= 3 && strcmp(argv[1], "-m") == 0) return argv[2];
      return "";
  }
  return "";
}

// A caller other than root may not go beyond the argument patterns of the
// snapshot listing programs; the daemon is not asked.
bool refusedForUser(const ThinCommand& cmd, int argc, char** argv) {
  // The real user id counts here, not the effective one.
  if (getuid() == 0) return false;
  const int args = argc - 1;
  if (cmd.extra == X::SnapOneArg) return args > 1;
  // For a user, "zvsnaplatest fs1 -q" passes, while "zvsnaplatest fs1 -a" has two arguments
  // without "-q" in second place and is refused.
  if (cmd.extra == X::SnapTwoArgs) return args > 2 || (args == 2 && strcmp(argv[2], "-q") != 0);
  return false;
}

// The caller's user id, group ids and group count after the arguments;
// 0, or the exit status that ends the program.
int withIdentity(int argc, char** argv, std::vector<std::string>* texts,
                 std::vector<char*>* vector) {
  gid_t groups[MaxGroups];
  const int n = getgroups(MaxGroups, groups);
  if (n < 0) return errno;
  // The sum covers the arguments without argv[0], the user id, n group ids and the count: argc 3
  // with 5 groups gives 9.
  if (argc + n + 1 > MaxListQuotaArgs) {
    errno = E2BIG;
    perror(argv[0]);
    return E2BIG;
  }
  texts->push_back(std::to_string(getuid()));
  for (int i = 0; i < n; i++) texts->push_back(std::to_string(groups[i]));
  // The count goes last, so a reader can find the ids by working back from the end of the vector.
  texts->push_back(std::to_string(n));
  for (int i = 0; i < argc; i++) vector->push_back(argv[i]);
  // Pointers are taken only once texts is complete, since a later push_back could move the
  // strings. They stay valid as long as the caller keeps texts alive and unchanged.
  for (std::string& t : *texts) vector->push_back(t.data());
  vector->push_back(nullptr);
  return 0;
}

}  // namespace

const ThinCommand* thinCommands() { return table; }
int thinCommandCount() { return TableSize; }

// The match is exact and case-sensitive. The result points into the static table, or is null when
// no row has the name.
const ThinCommand* findThinCommand(const char* program) {
  for (const ThinCommand& c : table)
    if (strcmp(c.program, program) == 0) return &c;
  return nullptr;
}

int runThinCommand(const ThinCommand& cmd, int argc, char** argv) {
  if (refusedForUser(cmd, argc, argv)) {
    errno = EPERM;
    perror(argv[0]);
    return ExitRefused;
  }
  // Declared at this level because sendArgv points into them until the dialogue is over.
  std::vector<std::string> idTexts;
  std::vector<char*> vector;
  int sendArgc = argc;
  char** sendArgv = argv;
  if (cmd.extra == X::ListQuota) {
    if (int status = withIdentity(argc, argv, &idTexts, &vector)) return status;
    // The closing null pointer is in the vector but not in the count.
    sendArgc = static_cast<int>(vector.size()) - 1;
    sendArgv = vector.data();
  }
  const char* name = requestName(cmd, argc, argv);
  CmdClient client;
  checkDaemon();
  const int result = runCommand(&client, cmd.code, name, sendArgc, sendArgv, nullptr);
  // With "-m" a result of 126 exits with 2; without it, or for any other result, cmdExitStatus
  // decides.
  if (cmd.extra == X::Status && argc >= 2 && strcmp(argv[1], "-m") == 0)
    for (int mapped : StatusMappedResults)
      if (result == mapped) return ExitStatusUnavailable;
  return cmdExitStatus(result);
}
