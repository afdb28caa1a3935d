#include "classes/basic/ExtCred.h"

#include <gtest/gtest.h>

namespace {

TEST(ExtCred, GroupMemberByPrimaryOrSupplementaryGroup) {
  ext_cred_t cred{};
  cred.uid = 100;
  cred.gid = 10;
  cred.ngroups = 2;
  cred.groups[0] = 20;
  cred.groups[1] = 30;
  cred.groups[2] = 40;  // beyond the count
  ext_id_t realm{};
  EXPECT_TRUE(cxiIsGroupmember(10, &realm, &cred));
  EXPECT_TRUE(cxiIsGroupmember(30, nullptr, &cred));
  EXPECT_FALSE(cxiIsGroupmember(40, &realm, &cred));
  EXPECT_FALSE(cxiIsGroupmember(100, &realm, &cred));

  // A count past the array looks at the array only.
  cred.ngroups = 1000;
  cred.groups[31] = 77;
  EXPECT_TRUE(cxiIsGroupmember(77, &realm, &cred));
}

}  // namespace
