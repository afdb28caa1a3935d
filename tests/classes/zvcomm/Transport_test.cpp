#include "TransportCases.h"

namespace {

// The receiver in its default mode: epoll.
class EpollTransport : public testing::Environment {
 public:
  void SetUp() override {
    zvctest::startTransport(false);
    ASSERT_EQ(ReceiverLevel, 1);
  }
};
const testing::Environment* const env = testing::AddGlobalTestEnvironment(new EpollTransport);

}  // namespace
