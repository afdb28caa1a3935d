#pragma once
// The list of one file system's cached files, with the iterators that walk
// it: the part of the file-system object (inode/FileSystem.h derives from
// it) that the open-file layer keeps. A file is on the list exactly while
// it is cached; iterators are moved off a file as it leaves, so a walk
// never lands on a removed file, and a walk ends at the tail it saw when
// it began.
//
// Lock: the "File System" mutex guards the list, the iterators and the
// batch of attribute files; it comes before a file's object mutex.

#include <atomic>
#include <cstdint>

#include "tasking/sync/LockRanks.h"

struct OpenFile;
class StripeGroup;
class FileListIterator;

// Files with extended attributes that left the cache, whose byte-range
// tokens on the attribute file go back together.
constexpr int RelinquishAttrBatch = 64;

class CachedFileList {
 public:
  CachedFileList();
  ~CachedFileList() = default;
  CachedFileList(const CachedFileList&) = delete;
  CachedFileList& operator=(const CachedFileList&) = delete;

  // The mutex held: f leaves the list; every iterator on f moves to its
  // successor (the end when f was its tail), every iterator whose tail is
  // f takes f's predecessor.
  void fixFileListIterator(OpenFile* f);
  // The mutex held: f at the tail; off the list, iterators fixed first.
  void appendFileM(OpenFile* f);
  void unlinkFileM(OpenFile* f);
  // Files on the list (under the mutex).
  int countFiles();
  bool hasFiles();

  RankedMutex<RankFileSystem> fsMutex;
  OpenFile* openFileHeadP = nullptr;
  OpenFile* openFileTailP = nullptr;
  FileListIterator* iteratorsP = nullptr;
  // The inode numbers of attribute files gathered, and the count.
  int32_t nAttrFiles = 0;
  int32_t attrFiles[RelinquishAttrBatch] = {};
  // Files cached by stealing another's place, since the token server last
  // asked (changeMaxFilesToCache).
  std::atomic<int32_t> stealsForNewFiles{0};
};

// A walk over a file system's cached files, from the head to the tail as
// they were when it began.
class FileListIterator {
 public:
  explicit FileListIterator(CachedFileList* list);
  ~FileListIterator();
  FileListIterator(const FileListIterator&) = delete;
  FileListIterator& operator=(const FileListIterator&) = delete;

  // The current file (null at the end), the walk advanced.
  OpenFile* getNextM();
  // The same, the file held (its cached object's hold) so that it stays;
  // the caller drops the hold (letGo, or cacheObjReleM under its mutex).
  OpenFile* getNextAndHold();
  // The hold getNextAndHold took dropped.
  static void letGo(OpenFile* f);

 private:
  friend class CachedFileList;
  CachedFileList* list_;
  OpenFile* current_;
  OpenFile* last_;
  FileListIterator* next_;
};
