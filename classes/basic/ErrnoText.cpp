/*
 * Builds the message for an error code in the caller's buffer. errnoText first asks errnoTextRow
 * for a fixed row, whose number and built-in text go to the catalogue lookup. Without a row it
 * maps the code to a host errno through ErrnoConv and takes the C library's description; failing
 * that, it prints the bare number.
 */
#include "classes/basic/ErrnoText.h"

#include <cstdio>
#include <cstring>

#include "classes/basic/Catalog.h"
#include "classes/basic/ErrnoConv.h"

namespace {

constexpr int ErrnoTextSet = 1;

// The codes with a message of their own. Error 666 and the log-recovery
// errors say more when a file system is named; without one these are their
// texts.
const ErrnoTextRow errnoTexts[] = {
    {2, 66, "Specified entity, such as a disk or file system, does not exist.\n"},
    {12, 50, "Not enough memory to allocate internal data structure.\n"},
    {30, 47, "File system is read-only.\n"},
    {74, 67, "Error in communications between vlexd daemon and client program.\n"},
    {125, 339, "Device not ready.\n"},
    {127, 340, "Cannot establish connection.\n"},
    {202, 77, "Actual sector size does not match given sector size.\n"},
    {203, 76, "Device type not supported.\n"},
    {207, 236, "File system cannot be mounted in restricted mode and ro or rw concurrently\n"},
    {208, 233, "Disk marked as stopped or offline.\n"},
    {212, 232, "The current file system manager failed and no new manager will be appointed.\n"},
    {214, 51, "Inconsistency in file system metadata.\n"},
    {234, 51, "Inconsistency in file system metadata.\n"},
    {215, 323, "Configuration invalid or inconsistent between different nodes.\n"},
    {217, 48, "Too many disks are unavailable.\n"},
    {218, 48, "Too many disks are unavailable.\n"},
    {224, 49, "No log available.\n"},
    {225, 52, "Log recovery failed.\n"},
    {229, 52, "Log recovery failed.\n"},
    {226, 71, "Some file system data or metadata has been lost.\n"},
    {228, 238,
     "Unable to access vital system metadata. Too many disks are unavailable or the filesystem "
     "is corrupted.\n"},
    {230, 72, "Must execute qefsck before mount.\n"},
    {236, 83, "Incompatible file system format.\n"},
    {241, 152, "Quota initialization/start-up failed.\n"},
    {253, 239, "File system has been deleted.\n"},
    {309, 237, "File system is mounted\n"},
    {323, 178,
     "Parameter incompatibility.  File system block size is\nlarger than maxblocksize "
     "parameter.\n"},
    {666, 54,
     "Some file system data are inaccessible at this time.\nCheck error log for additional "
     "information.\n"},
    {668, 247, "File system unmounted due to loss of cluster membership.\n"},
    {671, 234, "RQLD is not active.\n"},
    {693, 341, "Message failed because the destination node refused the connection.\n"},
    {695, 327,
     "Unable to perform i/o to the disk.  This node is either fenced\nfrom accessing the disk "
     "or this node's disk lease has expired.\n"},
    {720, 342, "Security configuration data is inconsistent or unavailable.\n"},
    {721, 343, "Failed to load or initialize security library.\n"},
    {725, 242, "File system has been renamed.\n"},
    {247, 170, "Too many nodes in cluster (max %d) or file system (max %d).\n"},
};

constexpr int MaxNodes = 4096;

}  // namespace

// The rows are not sorted by code, so they are searched in order and the first match wins. The
// pointer returned refers to the static table and must not be freed.
const ErrnoTextRow* errnoTextRow(Errno err) {
  for (const ErrnoTextRow& r : errnoTexts)
    if (r.err == err) return &r;
  return nullptr;
}

const char* errnoText(Errno err, char* buf, size_t size) {
  // With no room even for the terminator, buf is left untouched; past this point it holds a valid
  // empty string, which is the answer for E_OK.
  if (size == 0) return buf;
  buf[0] = '\0';
  if (err == E_OK) return buf;
  if (const ErrnoTextRow* row = errnoTextRow(err)) {
    // This row's text serves as a format, with its two %d filled in. The others go through "%s",
    // so a percent sign in them would be printed as it stands.
    if (err == E_TOO_MANY_NODES)
      snprintf(buf, size, CatGets(ErrnoTextSet, row->number, row->text), MaxNodes, MaxNodes);
    else
      snprintf(buf, size, "%s", CatGets(ErrnoTextSet, row->number, row->text));
    return buf;
  }
  // A system code: the errno a command would report for it (in the
  // numbering errors travel in), turned back into this host's.
  Errno host = err;
  // A value below 200 is already a host errno and must skip the conversion, which would turn 110
  // into 133. For 213, VorleToUlmoErrno gives 28, which UlmoToLinuxErrno leaves at 28.
  if (err >= 200) {
    const Errno reported = VorleToUlmoErrno(err);
    host = reported < 200 ? UlmoToLinuxErrno(reported) : reported;
  }
  // Zero is excluded because 246 is reported as 0, whose library text would announce success. For
  // 246, and for 201, which has no reported errno, the fallback prints the original code, not
  // host.
  const char* text = host > 0 && host < 200 ? strerrordesc_np(host) : nullptr;
  if (text != nullptr)
    snprintf(buf, size, CatGets(0, 0, "%s\n"), text);
  else
    snprintf(buf, size, CatGets(ErrnoTextSet, 318, "Error code %d\n"), err);
  return buf;
}
