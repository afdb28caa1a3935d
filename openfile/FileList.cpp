// The list of a file system's cached files and its iterators.

#include "openfile/FileList.h"

#include "classes/basic/LogAssert.h"
#include "openfile/OpenFile.h"

CachedFileList::CachedFileList() : fsMutex(MutexNameFileSystem) {}

// Needs f's links intact, so it runs before the unlinking. In a list A, B, C, a walk at B with
// tail C moves to C when B leaves; a walk at B with tail B ends.
void CachedFileList::fixFileListIterator(OpenFile* f) {
  for (FileListIterator* it = iteratorsP; it != nullptr; it = it->next_) {
    // Must precede the change of last_ below, since it compares f with the old tail.
    if (it->current_ == f) it->current_ = f == it->last_ ? nullptr : f->nextFileP;
    if (it->last_ == f) {
      it->last_ = f->prevFileP;
      // A walk whose whole remaining part was f ends.
      if (it->last_ == nullptr) it->current_ = nullptr;
    }
  }
}

// Walks already begun keep their own last_, so they do not reach the new file.
void CachedFileList::appendFileM(OpenFile* f) {
  f->prevFileP = openFileTailP;
  f->nextFileP = nullptr;
  if (openFileTailP != nullptr)
    openFileTailP->nextFileP = f;
  else
    openFileHeadP = f;
  openFileTailP = f;
}

void CachedFileList::unlinkFileM(OpenFile* f) {
  fixFileListIterator(f);
  // A file with null links that is neither head nor tail changes nothing here, so a repeated
  // unlink is harmless.
  if (f->prevFileP != nullptr)
    f->prevFileP->nextFileP = f->nextFileP;
  else if (openFileHeadP == f)
    openFileHeadP = f->nextFileP;
  if (f->nextFileP != nullptr)
    f->nextFileP->prevFileP = f->prevFileP;
  else if (openFileTailP == f)
    openFileTailP = f->prevFileP;
  f->nextFileP = f->prevFileP = nullptr;
}

int CachedFileList::countFiles() {
  ThMutexHolder h(&fsMutex);
  int n = 0;
  for (OpenFile* f = openFileHeadP; f != nullptr; f = f->nextFileP) n++;
  return n;
}

bool CachedFileList::hasFiles() {
  ThMutexHolder h(&fsMutex);
  return openFileHeadP != nullptr;
}

FileListIterator::FileListIterator(CachedFileList* list) : list_(list) {
  ThMutexHolder h(&list_->fsMutex);
  current_ = list_->openFileHeadP;
  last_ = list_->openFileTailP;
  next_ = list_->iteratorsP;
  // Registered so that fixFileListIterator can reach this walk; the destructor takes it off again,
  // so the list must outlive it.
  list_->iteratorsP = this;
}

FileListIterator::~FileListIterator() {
  ThMutexHolder h(&list_->fsMutex);
  FileListIterator** at = &list_->iteratorsP;
  while (*at != nullptr && *at != this) at = &(*at)->next_;
  LOGASSERT(*at == this);
  *at = next_;
}

// The file is returned without a hold, so nothing here keeps it once the mutex is released.
OpenFile* FileListIterator::getNextM() {
  ThMutexHolder h(&list_->fsMutex);
  OpenFile* f = current_;
  if (f != nullptr) current_ = f == last_ ? nullptr : f->nextFileP;
  return f;
}

OpenFile* FileListIterator::getNextAndHold() {
  ThMutexHolder h(&list_->fsMutex);
  OpenFile* f = current_;
  if (f == nullptr) return nullptr;
  current_ = f == last_ ? nullptr : f->nextFileP;
  // The hold is taken while fsMutex still keeps f on the list; after its release f could leave
  // first.
  f->objMutex.acquire();
  f->cacheObjHoldM();
  f->objMutex.release();
  return f;
}

void FileListIterator::letGo(OpenFile* f) {
  f->objMutex.acquire();
  f->cacheObjReleM();
}
