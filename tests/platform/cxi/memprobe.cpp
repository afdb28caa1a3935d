// A program whose memory nobody else may write: it fills a page at the given
// address, says "ready", and once its input has a line, says whether the
// page is still as it left it. The tests install it setuid root.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* want = reinterpret_cast<void*>(strtoull(argv[1], nullptr, 0));
  void* p = mmap(want, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                 -1, 0);
  if (p != want) return 3;
  memset(p, 0xAA, 4096);
  printf("ready %d\n", static_cast<int>(geteuid()));
  fflush(stdout);
  char line[16];
  if (fgets(line, sizeof line, stdin) == nullptr) return 4;
  const unsigned char* b = static_cast<const unsigned char*>(p);
  bool intact = true;
  for (int i = 0; i < 4096; i++) intact = intact && b[i] == 0xAA;
  printf("%s\n", intact ? "intact" : "changed");
  return 0;
}
