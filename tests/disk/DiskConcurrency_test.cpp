// Many threads writing and reading one file-backed disk at once, on ranges
// of their own and on a range they share, checked block by block: every
// sector holds what one whole write put there, at its own place.

#include <random>
#include <thread>

#include "DiskWorld.h"

namespace disktest {
namespace {

constexpr int Threads = 8;
constexpr int OwnSectors = 128;
constexpr int Shared = 512;  // the shared range follows the threads' own ones
constexpr int Ops = 300;

// A sector's stamp: its own number, the writer (from 1: zeros are no
// stamp) and the write, over the whole sector. Sector 0 is never written;
// the threads' ranges start at sector 1.
struct Stamp {
  int64_t sector;
  int32_t writer;
  int32_t write;
};

void fill(char* p, int64_t sector, int writer, int write) {
  const Stamp s{sector, writer + 1, write};
  for (size_t off = 0; off < 512; off += sizeof s) memcpy(p + off, &s, sizeof s);
}

// The stamp of a sector that is whole, or sector -1.
Stamp stampOf(const char* p) {
  Stamp s;
  memcpy(&s, p, sizeof s);
  for (size_t off = sizeof s; off < 512; off += sizeof s)
    if (memcmp(p + off, &s, sizeof s) != 0) return Stamp{-1, -1, -1};
  return s;
}

class DiskConcurrency : public DiskWorld {};

TEST_F(DiskConcurrency, NoSectorIsMisplacedOrLost) {
  const int64_t total = 1 + Threads * OwnSectors + Shared;
  Disk* d = openFileDisk("busy", total);
  // What each writer put on each shared sector.
  std::vector<std::vector<std::pair<int, int>>> sharedWrites(Threads);
  std::vector<std::string> failures(Threads);

  auto body = [&](int t) {
    std::mt19937 rng(1234 + t);
    std::vector<int> own(OwnSectors, -1);  // the last write of each own sector
    Buffer* b = Buffer::newBuffer(16 * 512, BufData);
    for (int op = 0; op < Ops && failures[t].empty(); op++) {
      const int n = 1 + static_cast<int>(rng() % 16);
      const bool shared = rng() % 3 == 0;
      const bool write = rng() % 2 == 0;
      const int64_t base = 1 + (shared ? Threads * OwnSectors : int64_t{t} * OwnSectors);
      const int span = shared ? Shared : OwnSectors;
      const int64_t first = base + static_cast<int64_t>(rng() % (span - n + 1));
      if (write) {
        for (int i = 0; i < n; i++) fill(b->getDataP() + i * 512, first + i, t, op);
        if (d->doIO(DiskWrite, first, n, b, nullptr, nullptr, 0, QueueHighPriority, 0, 0) != E_OK) {
          failures[t] = "write failed";
          break;
        }
        for (int i = 0; i < n; i++) {
          if (shared)
            sharedWrites[t].emplace_back(static_cast<int>(first + i), op);
          else
            own[first + i - base] = op;
        }
        continue;
      }
      if (d->doIO(DiskRead, first, n, b, nullptr, nullptr, 0, QueueHighPriority, 0, 0) != E_OK) {
        failures[t] = "read failed";
        break;
      }
      for (int i = 0; i < n; i++) {
        const Stamp s = stampOf(b->getDataP() + i * 512);
        const int64_t at = first + i;
        const bool never = s.sector == 0 && s.writer == 0;
        if (!never && s.sector != at) {
          failures[t] = "sector " + std::to_string(at) + " holds sector " + std::to_string(s.sector);
          break;
        }
        if (!shared && s.sector == at && (s.writer != t + 1 || s.write != own[at - base])) {
          failures[t] = "sector " + std::to_string(at) + " lost its last write";
          break;
        }
        if (!shared && never && own[at - base] != -1) {
          failures[t] = "sector " + std::to_string(at) + " reads back empty";
          break;
        }
      }
    }
    delete b;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; t++) threads.emplace_back(body, t);
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < Threads; t++) EXPECT_EQ(failures[t], "") << "thread " << t;

  // Afterwards each shared sector holds one of the writes it received, whole.
  const std::string image = fileBytes(path("busy"), 0, static_cast<size_t>(total) * 512);
  ASSERT_EQ(image.size(), static_cast<size_t>(total) * 512);
  for (int64_t s = 1 + Threads * OwnSectors; s < total; s++) {
    const Stamp st = stampOf(image.data() + s * 512);
    bool written = false, matches = false;
    for (int t = 0; t < Threads; t++)
      for (const auto& w : sharedWrites[t]) {
        if (w.first != s) continue;
        written = true;
        matches |= st.writer == t + 1 && st.write == w.second;
      }
    if (written) {
      EXPECT_TRUE(matches && st.sector == s) << "shared sector " << s;
    }
  }
}

}  // namespace
}  // namespace disktest
