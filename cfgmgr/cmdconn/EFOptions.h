#pragma once
// File-system options, mount points, contact nodes and the file systems
// with quotas, as the administration script "qecommon" gives them. The
// script runs as a program with each argument as one word (no shell sees a
// name); its error output is collected in a file and shown on the command
// connection or the console. When the script answers that it cannot give
// file-system options (38), they come from the node's own mount table
// (sysPaths().fstab).

#include "classes/basic/Errno.h"

constexpr int EFOptionsLineMax = 2048;
constexpr int EFDiskListMax = 1024;
// A mount point, its NUL included.
constexpr int EFMountPointMax = 1024;
constexpr int MaxQuotaEnabledFS = 32;
constexpr int QuotaFSNameMax = 1023;

// The option string (at most capacity bytes) and, when mountPoint is given
// (EFMountPointMax bytes), the mount point. Errors are shown on fd (the
// console's standard error when negative).
Errno getEFOptions(const char* fsName, int capacity, char* options, int fd,
                   unsigned skipMountPointCheck, char* mountPoint);
Errno getEFOptionsFromFile(const char* fsName, int capacity, char* options, int fd,
                           char* mountPoint);
// The value of "disks=" (EFDiskListMax bytes).
Errno getEFDiskList(const char* fsName, char* disks, int fd);
Errno getEFMountPoint(const char* fsName, int fd, char* mountPoint);
// The node names as NUL-terminated strings ended by an empty one, in a
// block the caller frees (free); *names is null on failure. The port and
// refresh method default to 1191 and 0.
void getContactList(const char* clusterName, char** names, int* tcpPort, int* refreshMethod);
// Names of the file systems with quotas enabled, each in a new buffer the
// caller frees; at most MaxQuotaEnabledFS.
void getQuotaEnabledFS(int* count, char** names);

// The mount point of a script line: the text before its last ':' with
// trailing blanks removed, when the line begins with '/'; else empty.
void parseMountpoint(const char* line, char* mountPoint);
// Splits "name = value" in place.
Errno parseAttr(char* line, char** name, char** value);
