#include "classes/basic/ExtCred.h"

#include <new>
#include <vector>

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

}

// A credential of more groups than the record's array, in storage of its
// length: every group counts, the last one too, and none past the count.
TEST(ExtCred, GroupMemberByAnyOfMoreGroupsThanTheArrayHolds) {
  constexpr uint16_t Groups = 40;
  std::vector<uint32_t> words(extCredLength(Groups + 1) / 4);
  auto* cred = new (words.data()) ext_cred_t{};
  cred->uid = 100;
  cred->gid = 10;
  cred->ngroups = Groups;
  uint32_t* const groups = cred->groups;
  for (uint32_t i = 0; i <= Groups; i++) groups[i] = 2000 + i;
  for (uint32_t i : {0u, 31u, 32u, 37u, 39u}) EXPECT_TRUE(cxiIsGroupmember(2000 + i, nullptr, cred)) << i;
  EXPECT_FALSE(cxiIsGroupmember(2000 + Groups, nullptr, cred));
}

}  // namespace
