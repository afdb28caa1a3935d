/*
 * A single string constant holds the exact output that the tests expect when the command is given
 * "help" or "?". The comparison is by whole strings, so the spaces at the ends of some lines and
 * the final newline count as much as the words.
 */
#pragma once
// The help text of "test log", as its users read it.

namespace logtest {

// Adjacent literals join into one string, so each printed line needs its own \n; a changed
// subcommand must be changed here too.
inline constexpr char TestLogHelp[] =
    "test log cmd args, where cmd and args can be:\n"
    "  help -or- ?              Print this text\n"
    "  create sg d s            Create a log file of size s on disk d of stripe\n"
    "                             group sg\n"
    "  write sg d1 s1 d2 s2 n   Do random write test of replicated log file on disks \n"
    "                             d1 and d2, sectors s1 and s2 in stripe group sg.\n"
    "                             Run the test for n iterations\n"
    "  compound sg d1 s1 d2 s2  Write compound log records; kills the daemon\n"
    "                             after writing two complete and one incomplete\n"
    "                             compound record\n"
    "  recover sg d1 s1 d2 s2   Recover from the replicated log file on disks \n"
    "                             d1 and d2, sectors s1 and s2 in stripe group sg\n"
    "  loop sg d1 s1 d2 s2 n    Do repeated write/recovery tests of replicated log file\n"
    "                             on disks d1 and d2, sectors s1 and s2 in stripe group\n"
    "                             sg. Run each write test for up to n iterations\n";

}  // namespace logtest
