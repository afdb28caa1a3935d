#pragma once
// A scratch system root for tests of TLS authentication in one process: its
// key folder holds this node's key and certificate ("id_rsa") and the other
// keys a test names, made with the openssl command line; the TLS library is
// loaded with this node's key.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "classes/basic/SysPaths.h"
#include "classes/zvcomm/SecurityImp.h"
#include "tasking/sync/ThMutex.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestKeys.h"

class TlsTestHome {
 public:
  // Call from SetUpTestSuite; ASSERTs fail the suite.
  void setUp(const char* prefix, std::initializer_list<const char*> otherKeys) {
    // List heads that outlive exit.
    if (BaseMutexClass::listHeadsP == nullptr) {
      BaseMutexClass::listHeadsP = new StaticThMutex[2];
      BaseMutexClass::initMutexLists();
    }
    scratch_ = new ScratchDir(prefix);
    setSysRoot(scratch_->path());
    ssl = scratch_->path() + "/var/vlex/ssl";
    ASSERT_EQ(makeDirs(ssl), E_OK);
    ASSERT_TRUE(makeTestKey(ssl, "id_rsa"));
    for (const char* k : otherKeys) ASSERT_TRUE(makeTestKey(ssl, k)) << k;
    ASSERT_EQ(createSecurityImp(), E_OK);
    ASSERT_EQ(secImp->loadLibrary(), E_OK);
  }
  void tearDown() {
    setSysRoot("");
    delete scratch_;
    scratch_ = nullptr;
  }

  // The DER key of key `name`, as the TLS layer reads it from its .pub file.
  std::string der(const std::string& name) const {
    FILE* f = fopen((ssl + "/" + name + ".pub").c_str(), "r");
    int len = 0;
    char* bytes = nullptr;
    EXPECT_EQ(f != nullptr ? secImp->getKeyFromFile(f, &len, &bytes) : E_NOENT, E_OK) << name;
    if (f != nullptr) fclose(f);
    std::string d(bytes != nullptr ? bytes : "", size_t(len));
    free(bytes);
    return d;
  }

  std::string ssl;  // the key folder

 private:
  ScratchDir* scratch_ = nullptr;
};
