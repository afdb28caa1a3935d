// The module's reply decoders over damaged records: every record a reply
// could leave, its bytes at random and its addresses now in memory the
// module could follow, now elsewhere. A decoder takes or refuses each; what
// it takes never names memory it could not follow nor holds more groups
// than were sent (a violation is counted and printed).

#include "testcmd/KxReplyFuzz.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "testcmd/FuzzArgs.h"
#include "tasking/ipc/KernelReplies.h"

namespace {

// The memory a decoder may follow in this run.
alignas(8) char followable[4096];

bool inFollowable(const void* p, size_t len) {
  const auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(followable);
  return a >= b && len <= sizeof followable && a - b <= sizeof followable - len;
}

struct Counts {
  long long taken = 0, refused = 0, violations = 0;
};

template <typename P>
void scramble(std::mt19937& rng, P* p) {
  auto* b = reinterpret_cast<uint8_t*>(p);
  for (size_t i = 0; i < sizeof *p; i++) b[i] = static_cast<uint8_t>(rng());
}

template <typename T>
T* someAddress(std::mt19937& rng) {
  switch (rng() % 3) {
    case 0: return nullptr;
    case 1: return reinterpret_cast<T*>(followable + rng() % sizeof followable);
    default: return reinterpret_cast<T*>(static_cast<uintptr_t>(rng()) << (rng() % 16));
  }
}

void count(Counts* c, Errno rc, bool sound) {
  (rc == E_OK ? c->taken : c->refused)++;
  if (rc == E_OK && !sound) c->violations++;
}

}  // namespace

bool runKxReplyFuzz(const char* rest) {
  unsigned long seed = 0;
  int rounds = 0;
  if (!fuzzArgs(rest, &seed, &rounds)) return false;
  std::mt19937 rng(static_cast<uint32_t>(seed));
  Counts open, create, file, remap, stat;
  for (int r = 0; r < rounds; r++) {
    MBOpenFileParms o;
    scramble(rng, &o);
    o.instanceP = someAddress<OpenInstance>(rng);
    FileUID fid{};
    OpenInstance* oi = nullptr;
    Errno rc = mbreply::open(o, inFollowable, &fid, &oi);
    count(&open, rc, oi == nullptr || inFollowable(oi, 1));

    MBCreateFileParms cr;
    scramble(rng, &cr);
    cr.fileP = someAddress<OpenFile>(rng);
    cr.instanceP = someAddress<OpenInstance>(rng);
    OpenFile* of = nullptr;
    rc = mbreply::create(cr, inFollowable, &fid, &of, &oi);
    count(&create, rc, (of == nullptr || inFollowable(of, 1)) && (oi == nullptr || inFollowable(oi, 1)));

    MBMkdirParms mk;
    scramble(rng, &mk);
    mk.fileP = someAddress<OpenFile>(rng);
    of = nullptr;
    rc = mbreply::openFile(mk.fileP, mk.flags, inFollowable, &of);
    count(&file, rc, of == nullptr || inFollowable(of, 1));

    // A credential of up to 40 groups sent in a block of its length, the
    // record and the block left as the daemon likes.
    MBRemapCredentialsParms rp;
    scramble(rng, &rp);
    const uint16_t sentGroups = static_cast<uint16_t>(rng() % 41);
    std::vector<uint32_t> sentWords(3 + sentGroups), blockWords(3 + 64), outWords(3 + 64);
    auto* sent = reinterpret_cast<ext_cred_t*>(sentWords.data());
    auto* block = reinterpret_cast<ext_cred_t*>(blockWords.data());
    sent->ngroups = sentGroups;
    for (uint32_t& w : blockWords) w = static_cast<uint32_t>(rng());
    block->ngroups = static_cast<uint16_t>(rng() % 2 ? rng() % 65 : rng());
    if (block->ngroups > 64) block->ngroups = static_cast<uint16_t>(block->ngroups % 65);
    switch (rng() % 3) {
      case 0: rp.credP = &rp.credArea; break;
      case 1: rp.credP = block; break;
      default: rp.credP = someAddress<ext_cred_t>(rng); break;
    }
    auto* out = reinterpret_cast<ext_cred_t*>(outWords.data());
    rc = mbreply::remapCredentials(rp, block, sent, out);
    count(&remap, rc, out->ngroups <= sentGroups && (rp.credP == &rp.credArea || rp.credP == block));

    MBRemapStatIDPairParms sp;
    scramble(rng, &sp);
    unsigned uids[2] = {1, 2}, gids[2] = {3, 4};
    const int nu = static_cast<int>(rng() % 3), ng = static_cast<int>(rng() % 3);
    mbreply::remapStatIDs(sp, nu, uids, ng, gids);
    count(&stat, E_OK, uids[1] == 2 && gids[1] == 4 && (nu > 0 || uids[0] == 1) && (ng > 0 || gids[0] == 3));
  }
  dprintf("kxreply fuzz seed %lu rounds %d\n", seed, rounds);
  const struct {
    const char* name;
    const Counts& c;
  } rows[] = {{"open", open}, {"create", create}, {"openfile", file}, {"remap", remap}, {"statids", stat}};
  long long violations = 0;
  for (const auto& row : rows) {
    dprintf("  %-8s taken %lld refused %lld violations %lld\n", row.name, row.c.taken, row.c.refused,
            row.c.violations);
    violations += row.c.violations;
  }
  dprintf("kxreply fuzz %s\n", violations == 0 ? "sound" : "UNSOUND");
  return true;
}
