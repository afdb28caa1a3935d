#include "tasking/linux/VfsStats.h"

#include <cstring>
#include <ctime>

#include "classes/basic/HiResTime.h"
#include "tasking/linux/kxCalls.h"

namespace {

constexpr int EntryBytes = 12;
constexpr int EnabledOffset = 768;
constexpr int StartOffset = 772;
constexpr int EndOffset = 780;
constexpr uint64_t NsPerSecond = 1000000000u;

const char* const Names[VfsStatEntries] = {
    "access", "close", "create", "fclear", "fsync", "fsync_range", "ftrunc", "getattr", "link",
    "lockctl", "lookup", "map_lloff", "mkdir", "mknod", "open", "read", "write", "mmapRead",
    "mmapWrite", "readdir", "readlink", "readpage", "remove", "rename", "rmdir", "setacl",
    "setattr", "symlink", "unmap", "writepage", "zvfattr", "zvfsattr", "flock", "setxattr",
    "getxattr", "listxattr", "removexattr", "NOT_USED", "encode_fh", "decode_fh", "get_dentry",
    "get_parent", "mount", "statfs", "sync", "vget", "startIO", "fastOpen", "fastClose",
    "fastLookup", "fastRead", "fastWrite", "revalidate", "nSyncWrites", "nAvoidedFsyncs",
    "nYieldSyncWriters", "coalesce fsync 1", "coalesce fsync 2", "coalesce fsync 3",
    "coalesce fsync 4", "coalesce fsync 5", "coalesce fsync 6", "coalesce fsync 7",
    "coalesce fsync >= 8"};

template <class T>
T at(const uint8_t* p, int offset) {
  T v;
  memcpy(&v, p + offset, sizeof v);
  return v;
}

void stamp(int (*print)(const char*, ...), const char* label, uint64_t ns) {
  const time_t t = static_cast<time_t>(ns / NsPerSecond);
  char text[32];
  ctime_r(&t, text);
  print("%s%.19s.%03d %s", label, text, static_cast<int>((ns % NsPerSecond + 500000) / 1000000),
        text + 20);
}

}  // namespace

void printVfsStats(const uint8_t* record, bool all, int (*print)(const char*, ...)) {
  const bool enabled = at<uint32_t>(record, EnabledOffset) != 0;
  const uint64_t start = at<uint64_t>(record, StartOffset);
  uint64_t end = at<uint64_t>(record, EndOffset);
  print("vfs statistics currently %s\n", enabled ? "enabled" : "disabled");
  if (start != 0) stamp(print, "started at: ", start);
  if (end != 0) {
    stamp(print, "  ended at: ", end);
  } else if (enabled) {
    HiResTime now;
    kxGetTimeOfDay(&now);
    end = uint64_t(now.seconds) * NsPerSecond + now.nanoseconds;
  }
  if (end == 0) return;
  print("  duration: %.3f sec\n\n", (static_cast<double>(end) - static_cast<double>(start)) / 1e9);
  print(" %-20s %8s %14s %14s\n", "name", "calls", "time per call", "total time");
  print(" -------------------- -------- -------------- --------------\n");
  for (int i = 0; i < VfsStatEntries; i++) {
    const uint32_t calls = at<uint32_t>(record, i * EntryBytes);
    if (calls == 0 && !all) continue;
    const double total = static_cast<double>(at<uint64_t>(record, i * EntryBytes + 4)) / 1e9;
    print(" %-20s %8d %14.6f %14.6f\n", Names[i], static_cast<int>(calls),
          calls != 0 ? total / calls : 0.0, total);
  }
}
