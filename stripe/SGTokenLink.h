#pragma once
// A file system's link to its token domain (tm/): made when the file system
// first opens here, with its manager as the domain's server, and kept while
// the object is, so that revokes and cached objects reach the domain after a
// use ended.
//
// Lock: openSGMutex when the open sets it; read anywhere without a lock, an
// atomic word.

class TokenClass;

class SGTokenLink {
 public:
  TokenClass* tokenDomain() const { return __atomic_load_n(&tokenDomainP, __ATOMIC_ACQUIRE); }
  void setTokenDomain(TokenClass* tc) { __atomic_store_n(&tokenDomainP, tc, __ATOMIC_RELEASE); }
  // The domain, which the link no longer holds.
  TokenClass* takeTokenDomain() {
    return __atomic_exchange_n(&tokenDomainP, nullptr, __ATOMIC_ACQ_REL);
  }
  // Appointed in place of another manager, this node owes the nodes a
  // takeover of the token service, even when its own domain, made by the
  // open that the appointment needed, names it as the server already: the
  // nodes' tokens came from the previous server.
  void setTokenTakeoverDue(bool due) { __atomic_store_n(&tokenTakeoverDue, due, __ATOMIC_RELEASE); }
  bool isTokenTakeoverDue() const { return __atomic_load_n(&tokenTakeoverDue, __ATOMIC_ACQUIRE); }

  TokenClass* tokenDomainP = nullptr;
  bool tokenTakeoverDue = false;
};
