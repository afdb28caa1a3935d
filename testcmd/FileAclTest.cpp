// "test fileacl sgname inode [mask=P] [u=ID:P ...] [g=ID:P ...]": a
// traditional (version 1) ACL of these named users and groups (P: their
// permission bits, 4 read, 2 write, 1 search) stored in the ACL file and
// set as the file's access ACL in its cached inode, under its inode lock in
// xw, the inode then written; "none" as the only entry clears the file's
// ACL. Prints "fileacl INODE: err E acl ID".

#include "testcmd/FileAclTest.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/DumpOutput.h"
#include "fs/AclCheck.h"
#include "fs/AclFormat.h"
#include "fs/SysFileFormat.h"
#include "inode/AclDataFile.h"
#include "inode/FileSystem.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/linux/kxCalls.h"
#include "testcmd/LLFileTest.h"

namespace {

constexpr const char* Usage = "usage: test fileacl sgname inode none | [mask=P] [u=ID:P ...] [g=ID:P ...]\n";
// Entries one command may name.
constexpr size_t MaxEntries = 64;

struct Entry {
  uint32_t id;
  uint8_t perms;
};

// "ID:P" at p: both numbers bounded.
bool idAndPerms(const char* p, size_t len, Entry* out) {
  char word[32];
  if (len == 0 || len >= sizeof word) return false;
  memcpy(word, p, len);
  word[len] = '\0';
  char* end = nullptr;
  errno = 0;
  const unsigned long id = strtoul(word, &end, 0);
  if (end == word || *end != ':' || errno != 0 || id > UINT32_MAX) return false;
  char* permEnd = nullptr;
  const unsigned long perms = strtoul(end + 1, &permEnd, 0);
  if (permEnd == end + 1 || *permEnd != '\0' || perms > AclPermAll) return false;
  *out = Entry{uint32_t(id), uint8_t(perms)};
  return true;
}

// The record in this machine's order: users, then groups.
std::vector<uint8_t> traditionalAcl(int mask, const std::vector<Entry>& users, const std::vector<Entry>& groups) {
  std::vector<uint8_t> b(size_t(aclEntriesOffset(AclVersionTraditional)), 0);
  wr16(&b[offsetof(AclHeaderRec, aclVersion)], uint16_t(AclVersionTraditional));
  if (mask >= 0) b[offsetof(AclHeaderRec, maskByte)] = uint8_t(AclMaskPresent | mask);
  const auto put = [&b](const Entry& e, uint8_t tag) {
    const size_t at = b.size();
    b.resize(at + sizeof(AclEntryRec), 0);
    wr16(&b[at], uint16_t(sizeof(AclEntryRec)));
    b[at + 2] = e.perms;
    b[at + 3] = tag;
    wr32(&b[at + 4], e.id);
  };
  for (const Entry& e : users) put(e, AclTagUser);
  for (const Entry& e : groups) put(e, AclTagGroup);
  wr32(&b[offsetof(AclHeaderRec, nUserEntries)], uint32_t(users.size()));
  wr32(&b[offsetof(AclHeaderRec, nGroupEntries)], uint32_t(groups.size()));
  wr32(&b[0], uint32_t(b.size()));
  return b;
}

}  // namespace

bool runFileAclTest(const char* rest) {
  const TestFsTarget t = openTestFsTarget("fileacl", rest, true);
  if (t.sg == nullptr) return t.recognised;
  StripeGroup* sg = t.sg;
  int mask = -1;
  bool clear = false, ok = true;
  std::vector<Entry> users, groups;
  for (const char* p = t.ops; ok && *p != '\0';) {
    while (*p == ' ') p++;
    if (*p == '\0') break;
    const size_t len = strcspn(p, " ");
    Entry e{};
    if (len == 4 && strncmp(p, "none", 4) == 0) {
      clear = true;
    } else if (len > 5 && strncmp(p, "mask=", 5) == 0) {
      char* end = nullptr;
      const unsigned long m = strtoul(p + 5, &end, 0);
      ok = end == p + len && m <= AclPermAll;
      mask = int(m);
    } else if (len > 2 && (p[0] == 'u' || p[0] == 'g') && p[1] == '=' && idAndPerms(p + 2, len - 2, &e)) {
      std::vector<Entry>& to = p[0] == 'u' ? users : groups;
      ok = users.size() + groups.size() < MaxEntries;
      to.push_back(e);
    } else {
      ok = false;
    }
    p += len;
  }
  if (!ok || (clear && (mask >= 0 || !users.empty() || !groups.empty()))) {
    dprintf("%s", Usage);
    sg->EndUse();
    return false;
  }
  unsigned index = 0;
  Errno rc = E_OK;
  if (!clear) {
    AclDataFile* file = nullptr;
    const std::vector<uint8_t> rec = traditionalAcl(mask, users, groups);
    rc = sg->fsP->aclDataFile(&file);
    if (rc == E_OK) rc = file->storeAcl(int(rec.size()), rec.data(), &index);
  }
  if (rc == E_OK) {
    FSOperation op;
    OpenFile* f = nullptr;
    rc = op.createLockedFile(sg, FileUID{SNAPID_ROOT, uint32_t(t.ino), 0}, 2, lmXW, &f, nullptr, 0);
    if (rc == E_OK) {
      rc = f->metadata.getInode(0xFFFFFFFF, 0, nullptr);
      if (rc == E_OK) {
        f->metadata.inode.accessAcl = index;
        f->metadata.setInodeDirtyAndVerify(0);
        rc = f->metadata.writeInode(nullptr, 0);
        // The kernel side checks access by what it keeps of the file.
        (void)kxUpdateOSNode(f, 0);
      }
      op.relFileLock();
    }
  }
  dprintf("fileacl %d: err %d acl %u\n", t.ino, rc, index);
  sg->EndUse();
  return true;
}
