// dirkernel: the kernel side's build of the directory block accessor in a
// process of its own.
//   dirkernel BLOCKFILE SHIFT FORM NAME...
// binds the block the file holds (its whole length, header checked) with a
// layout of that block size, unit shift and entry form, and prints the
// binding's result, the full check's code, one line per entry in address
// order and one line per name looked up.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dir/Direct.h"

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  FILE* f = fopen(argv[1], "rb");
  if (f == nullptr) return 3;
  std::vector<char> block(32768);
  const size_t n = fread(block.data(), 1, block.size(), f);
  fclose(f);
  DirLayout l;
  l.init(512, int(n), 1, atoi(argv[2]), atoi(argv[3]) == DirEntryWide ? 12 : 6);
  DirFsFacts fs;
  fs.curFmtVersion = 802;
  Direct d;
  const Errno bound = d.dinitContig(&l, fs, FileUID{0, 3, 1}, 0, block.data(), int(n), 1);
  printf("bind %d\n", bound);
  if (bound != E_OK) return 0;
  printf("check %d\n", d.check());
  char name[MAX_DIR_NAME + 1];
  FileUID e;
  int cursor = 0;
  while (d.getEntry(&cursor, &e, name) == E_OK) printf("entry %s %u %u %d\n", name, e.inodeNum, e.gen, e.snapId);
  for (int i = 4; i < argc; i++) {
    unsigned mode = 0;
    int64_t overflow = 0;
    const Errno rc = d.dsearch(argv[i], foldName(argv[i]), &e, &mode, &overflow);
    printf("search %s %d %u %u %d %o\n", argv[i], rc, rc == E_OK ? e.inodeNum : 0, rc == E_OK ? e.gen : 0,
           rc == E_OK ? e.snapId : 0, mode);
  }
  return 0;
}
