// "zvctl uidinvalidate DEVICE OPTION ID": removes one mapping from the
// id-remapping caches of the cluster that owns the file system.

#include "vlexd/UidInvalidate.h"

#include <cstdlib>
#include <cstring>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/UIDDomain.h"
#include "cfgmgr/cluster/UidRemap.h"
#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdLinks.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "stripe/StripeGroup.h"

namespace {

// One row binds an option to the kind of mapping it removes and to the message for success, whose
// text must take the id as its one unsigned argument.
struct InvalidateOption {
  const char* option;
  uint32_t kind;
  int number;
  const char* text;
};
constexpr InvalidateOption options[] = {
    {"-c", URCred, 331, "Removed credential mapping for uid %u\n"},
    {"-u", URUid, 333, "Removed stat mapping for uid %u\n"},
    {"-g", URGid, 332, "Removed stat mapping for gid %u\n"},
};

}  // namespace

// The table decides: "-g" with "500" drops id 500 under URGid and sends message 332. A failed
// removal sends the error's message instead, and the caller gets the result code either way.
Errno uidInvalidateInDomain(int client, UIDDomain* domain, const char* option, const char* idText) {
  const unsigned id = unsigned(strtoul(idText, nullptr, 10));
  for (const InvalidateOption& o : options) {
    if (strcmp(option, o.option) != 0) continue;
    const Errno rc = domain->invalidateCachedMapping(id, o.kind);
    if (rc != E_OK)
      printErrnoMsg(client, rc, nullptr);
    else
      cprintf(client, 1, o.number, o.text, id);
    return rc;
  }
  cprintf(client, 1, 334, "uidInvalidate: Invalid option %s\n", option);
  return E_INVAL;
}

Errno uidRemapCacheInvalidate(int client, int argc, char** argv) {
  if (argc < 3) return E_INVAL;
  // "/dev/fs1" and "fs1" name the same device; a bare "/dev/" leaves nothing and ends in E_NODEV.
  const char* device = strncmp(argv[0], "/dev/", 5) == 0 ? argv[0] + 5 : argv[0];
  if (*device == '\0') {
    printErrnoMsg(client, E_NODEV, nullptr);
    return E_NODEV;
  }
  StripeGroup* fs = nullptr;
  // A failed use returns at once, with no release; from here on every path must reach the release
  // below.
  if (Errno rc = cmdFsLink().use(device, false, client, &fs)) return rc;
  // The domain of the cluster that owns the file system.
  UIDDomain* domain = useUidDomain(fs->ccP != nullptr ? fs->ccP : myClusterCfg);
  Errno rc;
  if (domain == nullptr) {
    cprintf(client, 1, 335, "Error invalidating UID remapping cache for %s\n", device);
    rc = E_NOENT;
  } else {
    rc = uidInvalidateInDomain(client, domain, argv[1], argv[2]);
    // The domain is given back before fs, through whose ccP it was looked up.
    UIDDomain::EndUse(domain);
  }
  cmdFsLink().release(fs);
  return rc;
}
