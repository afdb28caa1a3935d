// The kernel side's build of the directory block accessor, in a process of
// its own, reads the blocks the daemon's build formats as the daemon reads
// them: the same binding result, check, entries and lookups, for blocks of
// both forms, and the same refusal of a damaged one.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/dir/DirBlocks.h"
#include "tests/support/ErrorLogOn.h"
#include "tests/support/ScratchDir.h"

namespace {

using namespace dirtest;

// What dirkernel prints, computed by this process's build.
std::string expected(Block& b, const std::vector<std::string>& names) {
  Direct d;
  ErrorLogOn quiet;
  // The binding result comes first, and a refused block's output ends there: no check, entry or
  // search line follows it.
  const Errno bound =
      d.dinitContig(&b.layout, b.fs, FileUID{0, 3, 1}, 0, b.bytes.data(), int(b.bytes.size()), 1);
  std::string out = "bind " + std::to_string(bound) + "\n";
  if (bound != E_OK) return out;
  out += "check " + std::to_string(d.check()) + "\n";
  char name[256], line[400];
  FileUID e;
  int cursor = 0;
  // Any code but E_OK ends the listing, the end of the entries and an error alike.
  while (d.getEntry(&cursor, &e, name) == E_OK) {
    snprintf(line, sizeof line, "entry %s %u %u %d\n", name, e.inodeNum, e.gen, e.snapId);
    out += line;
  }
  for (const std::string& n : names) {
    unsigned mode = 0;
    int64_t overflow = 0;
    const Errno rc = d.dsearch(n.c_str(), foldName(n.c_str()), &e, &mode, &overflow);
    // A miss prints zeros for the inode, generation and snapshot, because e may still hold the
    // entry read before it.
    snprintf(line, sizeof line, "search %s %d %u %u %d %o\n", n.c_str(), rc, rc == E_OK ? e.inodeNum : 0,
             rc == E_OK ? e.gen : 0, rc == E_OK ? e.snapId : 0, mode);
    out += line;
  }
  return out;
}

// The names go to the shell unquoted, so they must be free of blanks and shell characters. If the
// command can't be started the result is empty, which never equals an expected text, since that
// starts with "bind".
std::string run(const std::string& file, int shift, int form, const std::vector<std::string>& names) {
  std::string cmd = std::string(DIRKERNEL) + " " + file + " " + std::to_string(shift) + " " + std::to_string(form);
  for (const std::string& n : names) cmd += " " + n;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[512];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is read to its end before the wait for the child. Its exit status must be 0 even
  // for a block it refuses.
  EXPECT_EQ(pclose(p), 0);
  return out;
}

TEST(DirKernelSide, ReadsTheBlocksTheDaemonFormats) {
  ScratchDir scratch("dirkernel");
  ASSERT_FALSE(scratch.path().empty());
  const struct {
    int blockSize, shift, form;
  } rows[] = {{4096, 4, DirEntryWide}, {8192, 4, DirEntryNarrow}, {32768, 5, DirEntryWide}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.blockSize);
    Block b(r.blockSize, r.shift, r.form, 0, FileUID{0, 3, 1});
    ASSERT_EQ(b.d().dmkdir(r.blockSize, FileUID{0, 3, 1}), E_OK);
    std::vector<std::string> names = {"..", "absent"};
    for (int i = 0; i < 30; i++) {
      // Name i has 3 * i letters k after its number, so name29 is 6 + 87 = 93 bytes long.
      names.push_back("name" + std::to_string(i) + std::string(size_t(i * 3), 'k'));
      ASSERT_EQ(b.add(names.back(), 100 + uint32_t(i), i % 2 ? 0x4000 : 0x8000, uint32_t(i)), E_OK);
    }
    // 21 is 7 * 3, the tail of name7. The name stays in names, so both builds must also miss a
    // removed entry.
    ASSERT_EQ(b.remove("name7" + std::string(21, 'k')), E_OK);
    const std::string file = scratch / ("block" + std::to_string(r.blockSize));
    // The whole block goes first, as the damage stays in b.
    for (bool damaged : {false, true}) {
      if (damaged) b.hdr()->nEntries.set(0xFFFF);
      FILE* f = fopen(file.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(fwrite(b.bytes.data(), 1, b.bytes.size(), f), b.bytes.size());
      fclose(f);
      const std::string want = expected(b, names);
      EXPECT_EQ(run(file, r.shift, r.form, names), want);
      // This pins the result itself, so two builds that agree on a wrong one still fail.
      EXPECT_EQ(want.rfind(damaged ? "bind 214" : "bind 0", 0), 0u) << want;
    }
  }
}

}  // namespace
