// The same cases under their own suite name.
#define TransportTest PollTransportTest
#include "TransportCases.h"

namespace {

// "asyncsocketnotify" false: the receiver polls although epoll is there.
class PollTransport : public testing::Environment {
 public:
  void SetUp() override {
    zvctest::startTransport(true);
    ASSERT_EQ(ReceiverLevel, 2);
  }
};
const testing::Environment* const env = testing::AddGlobalTestEnvironment(new PollTransport);

}  // namespace
