#pragma once
// Opening a file by its identity (QVSOpen) for the kernel's open request,
// NFS and the daemon's own users; the kernel's drop of its reference to a
// cached file (QVSInodeDelete); and the close of an open instance
// (QVSClose, OpenInstance::closeInst in FileClose.cpp).

#include <atomic>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"
#include "fs/FileIds.h"

class StripeGroup;
class FSOperation;
struct OpenFile;
struct OpenInstance;

// The open flags the kernel's requests carry and an instance keeps: the
// system's open-flag bits with the access mode as separate read and write
// bits.
enum : int {
  OF_READ = 0x1,
  OF_WRITE = 0x2,
  OF_CREATE = 0x40,
  OF_EXCL = 0x80,
  OF_TRUNC = 0x200,
  OF_APPEND = 0x400,
  OF_SYNC = 0x1000,
  OF_DIRECT = 0x4000,
};

// Who opens: the NFS server, or anyone else.
enum QVS_Open_Mode : int { OpenNormal = 0, OpenForNFS = 1 };

// Flag of an instance set by the kernel's drop of an NFS instance of a
// non-empty file: its close keeps the last block as it is.
constexpr uint8_t OIKeepLastBlock = 0x04;
// A directory whose new files take its group.
constexpr unsigned ModeSetGid = 0x400;

// The tags of an open's file lock (the lock request's top byte).
constexpr int OpenTagTrunc = 0x4000000;
constexpr int OpenTagAppend = 0x3000000;
constexpr int OpenTagWrite = 0x2000000;
constexpr int OpenTagRead = 0x1000000;

// The file at fid opened (fid->gen: the generation expected, 0xFFFFFFFF
// any) with its inode read and checked: *oiOut the new instance (owner 1),
// fid->gen the file's generation. quiet suppresses the times of a create
// and the snapshot copy of a read-only open. 22 inode -1; 1 a snapshot
// file truncated or opened without read access, or a quota file
// truncated; 22 an NFS open that truncates; 26 a change of a file data
// shipping serves; the instance's,
// the inode read's (2: another generation or deleted) or the truncation's
// error. A failed open leaves no instance.
Errno QVSOpen(StripeGroup* sg, FileUID* fid, int openFlags, int mode, ext_cred_t* cred, void* mmapData,
              OpenInstance** oiOut, unsigned quiet, int recordSize, unsigned recordFlag);

// A file of any kind but a directory made under name in the directory
// dirId, or with the name taken and OF_EXCL clear, that file opened
// (*existedOut 1). status 1 a user file, 3 a system file; mode the type and
// permission bits (umask cleared unless the directory has a default ACL);
// rdev a device's number (bits 15-8 major, 7-0 minor). *newIdOut the
// file's identity; with ofOut the new file still locked xw (an existing
// file opened instead: null), with oiOut an open instance (owner 1), or
// both. options bit 4: the log forced through the
// create record. 30 on a node without the file system's inode map or log,
// before anything is allocated; 28 no inode; 20 the parent not a
// directory; 17 the name exists and OF_EXCL is set; 13 no write and insert
// right; 214 a map and inode file that disagree or an entry naming no
// file (both logged). A failed create leaves nothing: the inode free, its
// quota returned, the directory unchanged.
Errno QVSCreate(StripeGroup* sg, FileUID dirId, const char* name, int openFlags, ext_cred_t* cred, int status,
                unsigned mode, unsigned umask, uint64_t rdev, FileUID* newIdOut, OpenFile** ofOut,
                OpenInstance** oiOut, int options, int recordSize, unsigned* existedOut);

// The kernel's reference to the cached file at fid dropped through a
// short-lived instance, whose close runs the file's last-close processing
// (an unlinked file is freed there). 22 inode -1; the instance's error.
Errno QVSInodeDelete(StripeGroup* sg, FileUID* fid, int openFlags, int mode, ext_cred_t* cred);

// The instance closed (closeInst) and deleted, under one use of its file
// system: 666, the instance untouched, when the file system panicked; else
// closeInst's result.
Errno QVSClose(OpenInstance* oi, int openFlags);

// The truncation to 0 of a truncating open: the file locked xw in op, its
// own metanode. 310: the truncation must start afresh with a new instance
// (retried once set). Installed by the truncation's owner; without one a
// truncating open answers 38.
extern Errno (*openTruncation)(FSOperation* op, OpenFile* f, int openFlags, unsigned quiet,
                               unsigned retried);

// The shrink of a file's last block to the fragment its data needs, on a
// writer's close: the file locked wa by op, its last block's byte range
// locked and its flush flag held; OpenFile::shrinkLastBuffer is the one
// to install. Without one the block keeps its size. closeShrinks counts
// the closes that reached it.
extern Errno (*closeShrinkLastBuffer)(OpenFile* f, FSOperation* op);
extern std::atomic<uint64_t> closeShrinks;
