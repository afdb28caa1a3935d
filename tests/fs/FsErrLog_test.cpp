// File-system error records: the sense data each format letter packs, the
// end of the room, and the entry the error log writes for it.

#include "fs/fserrlog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/fsDiskAddr.h"
#include "logger/ErrorLog.h"
#include "logger/ErrorLogEntry.h"
#include "tests/support/ErrorLogOn.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What one packing left behind: the whole sense buffer and the byte count that FSErrorPackSense
// returned, so that a test can look at the fields and at what follows them.
struct Sense {
  uint8_t bytes[FSErrorSenseBytes];
  int used;
};

// The arguments travel as a va_list, which converts nothing: each must already have the width its
// letter reads, hence the 77u and uint64_t(...) in the callers.
Sense pack(int code, const char* format, ...) {
  Sense s;
  // Filled with 0xEE rather than zero, so that the zeros expected after the fields can only come
  // from the packing itself.
  memset(s.bytes, 0xEE, sizeof s.bytes);
  va_list ap;
  va_start(ap, format);
  s.used = FSErrorPackSense(s.bytes, code, format, ap);
  va_end(ap);
  return s;
}

// The bytes of v in the host's own order, which is how the packed integers are expected.
template <typename T>
Bytes host(T v) {
  Bytes b(sizeof v);
  memcpy(b.data(), &v, sizeof v);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const DiskAddr96 Da = DiskAddr96::make(2, 0x1234);

TEST(FSErrorSense, EachLetterPacksItsField) {
  std::vector<uint8_t> image(200);
  // Neighbouring bytes differ, so an image copied from a wrong offset would show.
  for (size_t i = 0; i < image.size(); i++) image[i] = uint8_t(i);
  RepDiskAddr broken;
  broken.broken = 1;
  RepDiskAddr two;
  two.append(Da);
  two.append(DiskAddr96::make(3, 9));
  fsDiskAddr block;
  block.append(Da);
  block.nSubblocks = 8;
  const Bytes daBytes(Da.b, Da.b + 12);
  // In the first row the code, the number and the length take 2 + 4 + 4 bytes, which leaves 146 of
  // the 156 for the image; the length word still says 200. A broken address packs as the count
  // 0xFFFF with no entries. In the "d 2" row 0x12345 is cut to two bytes, 0x2345.
  const struct {
    const char* name;
    Sense s;
    Bytes want;
  } rows[] = {
      {"4 v of a 200-byte image", pack(104, "4 v", 77u, image.data(), 200u),
       cat({host(uint16_t(104)), host(uint32_t(77)), host(uint32_t(200)),
            Bytes(image.begin(), image.begin() + 146)})},
      {"r of a broken address", pack(108, "r", &broken), cat({host(uint16_t(108)), {0xFF, 0xFF}})},
      {"r of two replicas, 12-byte entries", pack(108, "r", &two),
       cat({host(uint16_t(108)), host(uint16_t(2)), daBytes,
            Bytes(two.addrs[1].b, two.addrs[1].b + 12)})},
      {"f with its subblocks", pack(101, "f", &block),
       cat({host(uint16_t(101)), host(uint16_t(1)), daBytes, host(uint16_t(8))})},
      {"d 2 (code 109)", pack(109, "d 2", &Da, 0x12345),
       cat({host(uint16_t(109)), daBytes, host(uint16_t(0x2345))})},
      {"8", pack(107, "8", uint64_t(0x0102030405060708)), cat({host(uint16_t(107)), host(uint64_t(0x0102030405060708))})},
      {"other letters take no argument", pack(110, "x-4 z", 5u), cat({host(uint16_t(110)), host(uint32_t(5))})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.s.used, int(r.want.size()));
    EXPECT_EQ(Bytes(r.s.bytes, r.s.bytes + r.want.size()), r.want);
    EXPECT_EQ(Bytes(r.s.bytes + r.want.size(), r.s.bytes + FSErrorSenseBytes),
              Bytes(FSErrorSenseBytes - r.want.size(), 0))
        << "zeros after the fields";
  }
}

TEST(FSErrorSense, PackingStopsAtTheFirstFieldThatDoesNotFit) {
  // 19 eight-byte fields fill 154 of 156 bytes: the length word of "v" does
  // not fit, and the "2" after it is not written though it would.
  const Sense s = pack(105, "8888888888888888888v2", 1ull, 2ull, 3ull, 4ull, 5ull, 6ull, 7ull, 8ull,
                       9ull, 10ull, 11ull, 12ull, 13ull, 14ull, 15ull, 16ull, 17ull, 18ull, 19ull,
                       "abc", 3u, 0x4242);
  // Two bytes of code and 19 * 8 = 152 bytes of fields.
  EXPECT_EQ(s.used, 154);
  EXPECT_EQ(Bytes(s.bytes + 154, s.bytes + 156), Bytes(2, 0));
  // A replicated address that no longer fits stops the packing too.
  RepDiskAddr two;
  two.append(Da);
  two.append(Da);
  std::vector<uint8_t> image(140, 7);
  // After 146 bytes only 10 are left, while two replicas need 2 + 2 * 12 = 26. The final "2" would
  // fit, but it comes after the field that stopped the packing.
  const Sense r = pack(108, "v r 2", image.data(), 140u, &two, 9);
  EXPECT_EQ(r.used, 2 + 4 + 140);
}

TEST(FSErrorRecord, GoesToTheErrorLogAsTheStructureEvent) {
  ErrorLogOn on;
  std::vector<uint8_t> image(16, 0xAB);
  LogFSError(FSErrReplicationCounts, "fs1", "4 v", 5u, image.data(), 16u);
  ASSERT_FALSE(on.lines.empty());
  EXPECT_NE(on.lines[0].find("ID=0x94B1F045"), std::string::npos) << on.lines[0];
  EXPECT_NE(on.lines[0].find("Invalid disk data structure.  Error code 104."), std::string::npos)
      << on.lines[0];
  EXPECT_NE(on.lines[0].find("Volume fs1 "), std::string::npos) << on.lines[0];
  // The sense data, eight bytes a line: the code, the inode number, the
  // length and the image.
  ASSERT_GE(on.lines.size(), 4u);
  // Code 104 is 0x68 and the length 16 is 0x10, low byte first, so these strings hold on a
  // little-endian host. The length word is split: its two upper bytes open the next line.
  EXPECT_NE(on.lines[1].find(" 68 00 05 00 00 00 10 00 "), std::string::npos) << on.lines[1];
  EXPECT_NE(on.lines[2].find(" 00 00 AB AB AB AB AB AB "), std::string::npos) << on.lines[2];
  EXPECT_EQ(std::string(FSErrorEventText),
            "Invalid disk data structure.  Error code %d.  Volume %64s.  Sense Data %156h.");
}

TEST(FSErrorRecord, StopsTheDaemonWhenStructureErrorsAssert) {
  // The flag is global. It has to be set before EXPECT_DEATH, whose child process runs the
  // statement, and cleared afterwards because the parent goes on to other tests.
  AssertOnStructureError = 1;
  EXPECT_DEATH(LogFSError(FSErrBadDiskAddr, "fs1", "d 2", &Da, 0),
               "Assert exp\\(!\"Assert on Structure Error\"\\)");
  AssertOnStructureError = 0;
}

}  // namespace
