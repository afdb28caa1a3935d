// Snapshot lookups over the table of fs1's descriptor as a stored image
// brings it in: entries of status 2 (valid), 3 (being emptied) and 5
// (restoring), their inode-file addresses NULL.

#include <gtest/gtest.h>

#include <cstring>

#include "stripe/SGDescTestUtil.h"
#include "stripe/SGWorld.h"

namespace {

using sgdesctest::buildSample;
using sgdesctest::decode;
using sgdesctest::encode;
using sgdesctest::Shape;
using sgtest::SGWorld;

// One row of the source table. The tests below spell these ids, mount ids and inode numbers out as
// literals, so a changed row means changed expectations there; -1 stands for no such file.
struct Entry {
  int status, id, mountId;
  const char* name;
  int xattr, userQF, groupQF;
};
// The restoring entry's id is 2 above 65536: its local id is 2.
const Entry Entries[] = {{SnapValid, 12, 1, "snap12", -1, 22, 23},
                         {SnapBeingEmptied, 13, 2, "snap13", 21, 24, 25},
                         {SnapRestoring, 65538, 3, "snap5", 26, 27, 28}};

class SGSnapLookup : public SGWorld {
 protected:
  void SetUp() override {
    SGWorld::SetUp();
    sg = makeFS("fs1", 2);
    ASSERT_NE(sg, nullptr);
  }
  void TearDown() override {
    // gtest runs TearDown even when an ASSERT in SetUp failed, so sg can still be null here. The
    // use ended is the one makeFS left on the object.
    if (sg != nullptr) sg->EndUse();
    SGWorld::TearDown();
  }

  // fs1's snapshot table and latest-snapshot link name as the stored image
  // of a descriptor with Entries gives them.
  void loadSnapshots(const char* latestLink) {
    StripeGroupDesc src;
    buildSample(&src, Shape{6, false});
    src.nSGSnapItems = 3;
    src.maxSGSnapId = 65538;
    for (int i = 0; i < 3; i++) {
      const Entry& e = Entries[i];
      SGSnapData& s = src.snapDataP[i];
      s.snapStatus = e.status;
      s.snapId = e.id;
      s.snapMountId = e.mountId;
      s.snapDirNameP = StripeGroupDesc::allocSnapName(e.name, 0);
      // Both values depend on the index, which shows whose record a lookup returned: entry 1,
      // snapshot 13, gets 101 and 1700000001 in the upper 32 bits.
      putBE64(s.resIdSnapId, uint64_t(100 + i));
      putBE64(s.snapTime, uint64_t(1700000000 + i) << 32);
      s.snapXAttrFileInode = e.xattr;
      s.snapUserQFInode = e.userQF;
      s.snapGroupQFInode = e.groupQF;
    }
    StripeGroupDesc::freeSnapName(src.snapDirLatestP);
    src.snapDirLatestP = latestLink ? StripeGroupDesc::allocSnapName(latestLink, 0) : nullptr;
    StripeGroupDesc img;
    ASSERT_EQ(decode(encode(src), &img), E_OK);
    ASSERT_EQ(img.nSGSnapItems, 3);

    // Held until the link name is replaced, as the entries, their count and their names change in
    // several steps.
    ThMutexHolder h(&sg->descMutex);
    StripeGroupDesc& d = sg->sgDesc;
    // Room for the entries has to exist before the loop writes slots up to the image's count.
    ASSERT_EQ(d.setMaxSnapItems(img.maxSGSnapItems), E_OK);
    for (int i = 0; i < img.nSGSnapItems; i++) {
      // Only slots below the old count hold a name to free. On a second load the count is already
      // 3, so all three names are released before being overwritten.
      if (i < d.nSGSnapItems) StripeGroupDesc::freeSnapName(d.snapDataP[i].snapDirNameP);
      d.snapDataP[i] = img.snapDataP[i];
      // The struct assignment copied the image's name pointer; a fresh copy keeps the file
      // system's table from sharing a string with img.
      d.snapDataP[i].snapDirNameP = StripeGroupDesc::allocSnapName(img.snapDataP[i].snapDirNameP, 0);
    }
    d.nSGSnapItems = img.nSGSnapItems;
    StripeGroupDesc::freeSnapName(d.snapDirLatestP);
    d.snapDirLatestP =
        img.snapDirLatestP ? StripeGroupDesc::allocSnapName(img.snapDirLatestP, 0) : nullptr;
  }

  StripeGroup* sg = nullptr;
};

TEST_F(SGSnapLookup, TheActiveFileSystemAndAllSnapshotsNeedNoTable) {
  EXPECT_EQ(sg->getMountSnapId(0), 0);
  // As an int this id is -2; it has the fixed mount id 32, whereas 12 has none until a table is
  // loaded.
  EXPECT_EQ(sg->getMountSnapId(int(0xFFFFFFFEu)), 32);
  EXPECT_EQ(sg->getMountSnapId(12), -1);
  EXPECT_EQ(sg->isSnapshotValid(0), 1);
  EXPECT_EQ(sg->getSnapDirLatestId(nullptr), -1) << "no link name";
}

TEST_F(SGSnapLookup, EntriesByNameIdLocalIdAndMountId) {
  loadSnapshots(nullptr);
  EXPECT_EQ(sg->getSnapIdViaName("snap13"), 13) << "any status";
  // A prefix of "snap12" and "snap13" must not match: names compare whole.
  EXPECT_EQ(sg->getSnapIdViaName("snap1"), -1);
  EXPECT_EQ(sg->getMountSnapId(12), 1);
  EXPECT_EQ(sg->getSnapIdFromMountId(3), 65538);
  EXPECT_EQ(sg->getSnapIdFromMountId(9), -1);
  EXPECT_EQ(sg->getSnapIdFromLocalId(2), 65538);
  EXPECT_EQ(sg->getSnapIdFromLocalId(7), -1);

  SGSnapStatus status = SnapInvalid;
  RepDiskAddr inodeFile;
  // Starts as a real address, so that isNULL below proves the call replaced it with the entry's.
  inodeFile.append(DiskAddr96::make(1, 1));
  const char* name = nullptr;
  EXPECT_EQ(sg->getSnapItemViaId(13, &status, &inodeFile, &name), 0);
  EXPECT_EQ(status, SnapBeingEmptied);
  EXPECT_TRUE(inodeFile.isNULL());
  EXPECT_STREQ(name, "snap13");
  EXPECT_EQ(sg->getSnapItemViaId(14, &status, &inodeFile, &name), 2);

  const struct {
    // Restoring (65538) counts as valid, being emptied (13) does not; 0 is the active file system
    // and 99 is in no entry.
    int id, valid;
  } validity[] = {{0, 1}, {12, 1}, {13, 0}, {65538, 1}, {99, 0}};
  for (const auto& v : validity) EXPECT_EQ(sg->isSnapshotValid(v.id), v.valid) << v.id;

  long long baseSnap = -1, baseTime = -1;
  DiskUID uid;
  EXPECT_EQ(sg->getSnapBaseId(13, &baseSnap, &uid, &baseTime), E_OK);
  EXPECT_EQ(baseSnap, 101);
  EXPECT_EQ(baseTime, (long long)(uint64_t(1700000001) << 32));
  // An unknown id also returns E_OK and writes nothing, so a caller can only notice it by a value
  // set beforehand.
  baseSnap = -1;
  EXPECT_EQ(sg->getSnapBaseId(99, &baseSnap, &uid, &baseTime), E_OK);
  EXPECT_EQ(baseSnap, -1) << "untouched";
}

TEST_F(SGSnapLookup, TheSnapshotDirectoryNamesValidSnapshotsAndTheLatestLink) {
  // Results take the snapshot's id as their first part and the other two from the directory:
  // snapshot 12 in dir gives {12, 3, 0x11}.
  const FileUID dir{0, 3, 0x11}, parent{0, 4, 0x22};
  FileUID entry;
  // 9 is neither answer, so the later 0 must have been stored by a lookup.
  unsigned type = 0, isVolatile = 9;
  loadSnapshots(nullptr);
  EXPECT_EQ(sg->lookupSnapDirEntry("snap13", 0, dir, &entry, &type, &isVolatile), 2)
      << "status 3 is not valid, and there is no link name";
  EXPECT_EQ(sg->lookupSnapDirEntry("latest", 0, dir, &entry, &type, &isVolatile), 2);

  loadSnapshots("latest");
  EXPECT_EQ(sg->lookupSnapDirEntry("snap12", 0, dir, &entry, &type, &isVolatile), 0);
  EXPECT_EQ(entry, (FileUID{12, 3, 0x11}));
  EXPECT_EQ(type, 0x4000u);
  EXPECT_EQ(isVolatile, 0u);
  // The latest link: the valid entry nearest the table's end.
  EXPECT_EQ(sg->lookupSnapDirEntry("latest", 0, dir, &entry, &type, &isVolatile), 0);
  // The scan from the end stops at once, at the restoring entry 65538. Unlike a snapshot's own
  // name, the link is reported volatile.
  EXPECT_EQ(entry, (FileUID{65538, 3, 0x11}));
  EXPECT_EQ(isVolatile, 1u);
  int mountId = -1;
  EXPECT_EQ(sg->getSnapDirLatestId(&mountId), 65538);
  EXPECT_EQ(mountId, 3);

  EXPECT_EQ(sg->lookupSnapLinkEntry(".", 0, dir, parent, &entry, &type, &isVolatile), 0);
  EXPECT_EQ(entry, dir);
  EXPECT_EQ(sg->lookupSnapLinkEntry("..", 0, dir, parent, &entry, &type, &isVolatile), 0);
  EXPECT_EQ(entry, parent);
  EXPECT_EQ(type, 0x4000u);
  // A snapshot's name resolves against parent, not dir, hence 4 and 0x22 where "." kept 3 and
  // 0x11.
  EXPECT_EQ(sg->lookupSnapLinkEntry("snap5", 0, dir, parent, &entry, &type, &isVolatile), 0);
  EXPECT_EQ(entry, (FileUID{65538, 4, 0x22})) << "from the parent";
}

TEST_F(SGSnapLookup, ASnapshotsSystemFiles) {
  loadSnapshots(nullptr);
  // Snapshot 12 has no extended-attribute file (-1): inode -1 is none.
  EXPECT_EQ(sg->isSnapXAttrFile(-1, 12), 0);
  // Snapshot 13 matches although it is being emptied: the entry's status plays no part, but the
  // inode must belong to the snapshot asked about.
  EXPECT_EQ(sg->isSnapXAttrFile(21, 13), 1);
  EXPECT_EQ(sg->isSnapXAttrFile(21, 12), 0);
  EXPECT_EQ(sg->isSnapXAttrFile(21, 99), 0);
  const struct {
    // With group 0 only the user quota inode matches, with 1 only the group one: for snapshot 12
    // these are 22 and 23.
    int inode, snap, group, result;
  } quota[] = {{22, 12, 0, 1}, {22, 12, 1, 0}, {23, 12, 1, 1}, {23, 12, 0, 0}, {-1, 12, 0, 0},
               {22, 99, 0, 0}};
  for (const auto& q : quota)
    EXPECT_EQ(sg->isSnapQuotaFile(q.inode, q.snap, q.group), q.result) << q.inode << " " << q.group;
  // Without the group argument either quota file matches; 24 fails because it is snapshot 13's.
  EXPECT_EQ(sg->isSnapQuotaFile(22, 12), 1);
  EXPECT_EQ(sg->isSnapQuotaFile(23, 12), 1);
  EXPECT_EQ(sg->isSnapQuotaFile(24, 12), 0);
}

}  // namespace
