/*
 * Reaches a file system's token domain through its manager data, passing null through.
 */
#include "tm/FsDomain.h"

#include "stripe/StripeGroup.h"

TokenClass* sgTokenDomain(StripeGroup* sg) {
  return sg != nullptr ? sg->sgMgrData.tokenDomain() : nullptr;
}
