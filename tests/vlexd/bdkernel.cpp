// bdkernel: the module's requests whose last close destroys a file, the
// inode delete (type 104) and the rename over an existing name (type 32),
// in a process of a running node, on the daemon's segment as the module
// maps it.
//   bdkernel SG W0 W1 MODE,GATE,INODE[,INODE...]
// MODE "delete": the files INODE... are "d0", "d1", ... in the root of the
// file system at SG. Each is opened and closed as the module does, marked
// as known to the kernel, and its name removed (0: the file stays, unlinked,
// for the kernel's reference). MODE "rename": "d0" (the first INODE) and
// "over" (the second) are opened and closed and the root's entries read;
// the request renames "over" onto "d0". What a request reads before its
// answer is thus in the daemon's cache. Then the program makes GATE/ready and waits for GATE/go; it sends one inode
// delete per file at once (or the rename), and as each is answered makes
// GATE/replied<i> and writes a mark into the record's result word, whose
// mailbox it keeps. Once GATE/done is there it checks that every answer was 0
// and that no mark was overwritten. Exits 0 when every step went so, else
// with the number of the first step that did not.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fs/FileIds.h"
#include "kernext/kxFileLock.h"
#include "kernext/vlexMount.h"
#include "openfile/OpenFile.h"
#include "openfile/OpenInstance.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "tests/vlexd/ActAsModule.h"

using namespace kext;

namespace {

// Written over the result once the answer is read: a code no handler gives.
constexpr Errno Mark = 0x5EED;

std::string gate;

bool touch(const std::string& name) {
  FILE* f = fopen((gate + "/" + name).c_str(), "w");
  return f != nullptr && fclose(f) == 0;
}

// The test's step that the name stands for: polled, it waits no set time.
void awaitGate(const char* name) {
  struct stat st {};
  while (stat((gate + "/" + name).c_str(), &st) != 0) usleep(10000);
}

// The file's inode cached through an open and a close; with kernelKnown
// the file carries the mark of a kernel's node, as the module's lookup
// leaves it, so that its last close keeps it for an inode delete.
bool openAndClose(StripeGroup* sg, uint32_t ino, bool kernelKnown) {
  OpenInstance* oi = openAsModule(sg, ino, 1);
  if (oi == nullptr) return false;
  OpenFile* of = oi->ofP;
  if (kernelKnown) {
    if (of->objMutex.kAcquire() != E_OK) return false;
    of->vfsReference = 1;
    of->objMutex.release();
  }
  return closeAsModule(oi) == E_OK;
}

Errno removeName(StripeGroup* sg, const std::string& name) {
  KernelMailbox* mb = nullptr;
  auto* p = record<MBRemoveFileParms>(&mb, MBRemoveFileType);
  if (p == nullptr) return E_NOMEM;
  p->sgP = sg;
  p->dir = MountRootDirectory;
  strcpy(p->name, name.c_str());
  p->file = FileUID{0, 0xFFFFFFFFu, AnyGeneration};
  p->credP = &p->credArea;
  p->lockMode = lmNL;
  Errno rc = mb->sendToDaemonWithReply();
  if (rc == E_OK) rc = p->result;
  mb->kFree();
  return rc;
}

// One request sent, its answer kept, the mark written behind it.
struct Sent {
  KernelMailbox* mb = nullptr;
  Errno* result = nullptr;
  Errno sendRc = E_NOMEM;
  Errno answer = E_NOMEM;
};

void sendAndMark(Sent* s, int i) {
  s->sendRc = s->mb->sendToDaemonWithReply();
  s->answer = *s->result;
  *s->result = Mark;
  (void)touch("replied" + std::to_string(i));
}

bool inodeDelete(StripeGroup* sg, uint32_t ino, Sent* s) {
  auto* p = record<MBInodeDeleteParms>(&s->mb, MBInodeDeleteType);
  if (p == nullptr) return false;
  p->sgP = sg;
  p->fid = FileUID{0, ino, AnyGeneration};
  p->credP = &p->credArea;
  s->result = &p->result;
  return true;
}

bool renameOver(StripeGroup* sg, uint32_t from, uint32_t onto, Sent* s) {
  auto* p = record<MBRenameParms>(&s->mb, MBRenameType);
  if (p == nullptr) return false;
  p->sgP = sg;
  p->srcDir = MountRootDirectory;
  strcpy(p->srcName, "over");
  p->renamed = FileUID{0, from, AnyGeneration};
  p->tgtDir = MountRootDirectory;
  strcpy(p->tgtName, "d0");
  p->existing = FileUID{0, onto, AnyGeneration};
  p->credP = &p->credArea;
  p->lockMode = lmNL;
  s->result = &p->result;
  return true;
}

int run(StripeGroup* sg, bool rename, const std::vector<uint32_t>& inodes) {
  if (inodes.empty() || (rename && inodes.size() != 2)) return 2;
  if (rename) {
    if (!openAndClose(sg, inodes[0], false) || !openAndClose(sg, inodes[1], false)) return 10;
    // The root's entries read once, by a remove that finds nothing.
    if (removeName(sg, "absent") != E_NOENT) return 11;
  } else {
    for (size_t i = 0; i < inodes.size(); i++) {
      if (!openAndClose(sg, inodes[i], true)) return 10;
      const Errno rc = removeName(sg, "d" + std::to_string(i));
      if (rc != E_OK) {
        fprintf(stderr, "bdkernel: remove of d%zu: %d\n", i, rc);
        return 11;
      }
    }
  }
  std::vector<Sent> sent(rename ? 1 : inodes.size());
  for (size_t i = 0; i < sent.size(); i++)
    if (!(rename ? renameOver(sg, inodes[1], inodes[0], &sent[i]) : inodeDelete(sg, inodes[i], &sent[i])))
      return 12;
  if (!touch("ready")) return 13;
  awaitGate("go");
  std::vector<std::thread> senders;
  for (size_t i = 0; i < sent.size(); i++) senders.emplace_back(sendAndMark, &sent[i], int(i));
  for (std::thread& t : senders) t.join();
  awaitGate("done");
  int step = 14;
  for (size_t i = 0; i < sent.size(); i++) {
    const Sent& s = sent[i];
    if (s.sendRc != E_OK || s.answer != E_OK || *s.result != Mark) {
      fprintf(stderr, "bdkernel: request %zu: sent %d, answer %d, result word %d after the answer\n", i, s.sendRc,
              s.answer, *s.result);
      return step;
    }
    step++;
  }
  for (Sent& s : sent) s.mb->kFree();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return moduleProgramMain(argc, argv, "bdkernel", [](StripeGroup* sg, const char* arg) {
    const std::string a = arg;
    const size_t c1 = a.find(','), c2 = c1 == std::string::npos ? c1 : a.find(',', c1 + 1);
    if (c2 == std::string::npos) return 2;
    const std::string mode = a.substr(0, c1);
    if (mode != "delete" && mode != "rename") return 2;
    gate = a.substr(c1 + 1, c2 - c1 - 1);
    std::vector<uint32_t> inodes;
    for (const char* p = a.c_str() + c2 + 1; *p != '\0';) {
      char* end = nullptr;
      inodes.push_back(static_cast<uint32_t>(strtoul(p, &end, 0)));
      if (end == p || (*end != ',' && *end != '\0')) return 2;
      p = *end == ',' ? end + 1 : end;
    }
    return run(sg, mode == "rename", inodes);
  });
}
