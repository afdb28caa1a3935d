// A request's bytes move between module memory and the caller's buffers in
// order across buffer boundaries, and a move past what is left moves
// nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cxi/cxiUio.h"

namespace {

TEST(CxiUio, BytesMoveInOrderAcrossTheBuffersAndTheRequestAdvances) {
  char a[3], b[1], c[5];
  cxiIovec_t iov[] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}};
  cxiUio_t uio{iov, 3, 0, 0, 1000, 9, 0};
  // Out of the module into the buffers, in two moves that split a buffer.
  char from[] = "abcdefghi";
  ASSERT_EQ(cxiUXfer(from, 2, CXI_UIO_READ, &uio), E_OK);
  ASSERT_EQ(cxiUXfer(from + 2, 7, CXI_UIO_READ, &uio), E_OK);
  EXPECT_EQ(std::string(a, 3) + std::string(b, 1) + std::string(c, 5), "abcdefghi");
  EXPECT_EQ(uio.offset, 1009);
  EXPECT_EQ(uio.resid, 0);
  // And back, with a skip in between.
  cxiUio_t back{iov, 3, 0, 0, 0, 9, 0};
  std::string to(9, '.');
  ASSERT_EQ(cxiUXfer(to.data(), 4, CXI_UIO_WRITE, &back), E_OK);
  ASSERT_EQ(cxiUioSkip(&back, 2), E_OK);
  ASSERT_EQ(cxiUXfer(to.data() + 6, 3, CXI_UIO_WRITE, &back), E_OK);
  EXPECT_EQ(to, "abcd..ghi");
  EXPECT_EQ(back.offset, 9);
}

TEST(CxiUio, AMovePastTheResidualOrBuffersMovesNothing) {
  char buf[4] = {'w', 'x', 'y', 'z'};
  char mod[8] = {};
  cxiIovec_t iov;
  const struct {
    const char* what;
    int64_t resid;  // the request's count (the buffer holds 4)
    int64_t len;
  } cases[] = {
      {"more than the residual count", 4, 5},
      {"a negative length", 4, -1},
      {"a count beyond the buffers", 6, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cxiUio_t uio;
    cxiUioInit(&uio, &iov, buf, sizeof buf, 7);
    uio.resid = c.resid;
    const Errno rc = cxiUXfer(mod, c.len, CXI_UIO_WRITE, &uio);
    EXPECT_EQ(rc, E_INVAL);
    EXPECT_EQ(uio.offset, 7);
    EXPECT_EQ(uio.resid, c.resid);
    EXPECT_EQ(uio.iovIndex, 0);
    EXPECT_EQ(std::string(mod, 4), std::string(4, '\0'));
  }
}

}  // namespace
