// The TLS layer against the platform's TLS library: the binding table, the
// keys and certificates of this node (made with the openssl command line in
// the test's own folder), and sessions between two sockets of a pair.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "cfgmgr/ClusterInfo.h"
#include "classes/basic/SysPaths.h"
#include "classes/zvcomm/SecurityImp.h"
#include "classes/zvcomm/SslLibrary.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/sync/ThMutex.h"
#include "tests/support/LogWait.h"
#include "tests/support/ScratchDir.h"
#include "tests/classes/zvcomm/TlsTestHome.h"

namespace {

// The suite shares one folder of keys and certificates, made once because home is static, so files
// a test writes there stay for the tests after it. The helpers give each test a connected pair of
// sessions, and a test only has to supply the contexts.
class SecurityImpTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { home.setUp("orvo-tls", {"other"}); }
  static void TearDownTestSuite() { home.tearDown(); }

  // Client and server handshakes over a socket pair, the server stepping at
  // each readiness as the receiver does.
  struct Pair {
    // Minus one and null mean "not made yet", so the destructor can run after a handshake that
    // stopped at any step. The result codes start at -1 for the same reason: a side that never ran
    // doesn't look like success.
    int fds[2] = {-1, -1};
    secureConn_t* client = nullptr;
    secureConn_t* server = nullptr;
    Errno clientRc = -1, serverRc = -1;
    // Runs on an early ASSERT return too. The sessions go before the descriptors they work on,
    // each with a single call and no stepping. A context must outlive its Pair, which is why the
    // tests put the Pair in an inner block and destroy the context after it.
    ~Pair() {
      if (client != nullptr) secImp->close(&client, true);
      if (server != nullptr) secImp->close(&server, true);
      for (int fd : fds)
        if (fd >= 0) close(fd);
    }
  };
  // Both sides must run at once, since each waits for the other's messages: the client connects on
  // a thread of its own with a 30 second limit, the server is stepped here. An ASSERT leaves only
  // this helper, so callers have to check clientRc and serverRc themselves.
  static void handshake(Pair& p, void* clientCtx, void* serverCtx) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p.fds), 0);
    std::thread c([&] {
      HiResTime limit(30u, 0u);
      p.clientRc = secImp->connect(p.fds[0], clientCtx, &p.client, &limit);
    });
    for (;;) {
      p.serverRc = secImp->accept(p.fds[1], serverCtx, &p.server);
      if (p.serverRc != E_SEC_WANT_READ && p.serverRc != E_SEC_WANT_WRITE) break;
      // Waiting for the direction accept asked for keeps the loop from spinning. With the wrong
      // one, say POLLOUT when bytes are wanted, poll would return at once each time.
      pollfd w{p.fds[1], short(p.serverRc == E_SEC_WANT_READ ? POLLIN : POLLOUT), 0};
      poll(&w, 1, 30000);
    }
    // The thread writes p.clientRc and p.client through references, so callers may read them only
    // after this join.
    c.join();
  }
  // Copies the key's bytes before freeing it, as the caller owns what getKeyFromConn returns. No
  // key gives an empty string, so a comparison with a real key fails instead of reading through
  // null.
  static std::string peerKey(secureConn_t* c) {
    publicKey* k = secImp->getKeyFromConn(c);
    if (k == nullptr) return "";
    std::string s(reinterpret_cast<char*>(k->bytes), k->length);
    SecurityImp::freeKey(k);
    return s;
  }

  static TlsTestHome home;
};
TlsTestHome SecurityImpTest::home;

TEST(SslBindingTable, KeepsTheDesignsFunctionsInOrderAndBindsTheirCurrentNames) {
  const char* design[] = {
      "CRYPTO_set_locking_callback", "CRYPTO_set_id_callback", "CRYPTO_num_locks",
      "SSL_library_init", "TLSv1_method", "SSL_CTX_new", "SSL_CTX_set_verify",
      "SSL_CTX_set_cipher_list", "SSL_set_cipher_list", "SSL_CTX_use_PrivateKey_file",
      "SSL_CTX_use_certificate_chain_file", "SSL_CTX_ctrl", "SSL_set_quiet_shutdown",
      "SSL_CTX_free", "SSL_new", "BIO_new_socket", "BIO_ctrl", "SSL_set_bio",
      "SSL_get_peer_certificate", "SSL_get_verify_result", "SSL_connect", "SSL_accept",
      "SSL_read", "SSL_write", "SSL_pending", "SSL_shutdown", "SSL_get_shutdown", "BIO_free",
      "SSL_free", "PEM_read_PUBKEY", "i2d_PublicKey", "i2d_X509_PUBKEY", "X509_get_pubkey",
      "PEM_write_bio_X509", "X509_free", "BIO_s_file", "BIO_new", "PEM_read_bio_X509",
      "EVP_PKEY_free", "SSL_load_error_strings", "SSL_get_error", "ERR_get_error",
      "SSL_state_string_long", "ERR_print_errors", "ERR_error_string_n", "BIO_new_fp"};
  // Stops here if the table is shorter, because the loop below indexes 46 rows without another
  // check. Rows past those are allowed.
  ASSERT_GE(ssl::nBindings, 46);
  for (int i = 0; i < 46; i++) EXPECT_STREQ(ssl::bindings[i].designName, design[i]) << i;

  // Six of the design's names are gone from the library; each row binds
  // what stands for it now, and every bound name is there.
  void* lib = dlopen("libssl.so.3", RTLD_LAZY);
  ASSERT_NE(lib, nullptr) << dlerror();
  std::set<std::string> renamed;
  std::set<size_t> slots;
  // A lookup through this handle also searches the libraries libssl depends on, so the BIO, PEM
  // and X509 names of libcrypto are found as well.
  for (int i = 0; i < ssl::nBindings; i++) {
    const ssl::Binding& b = ssl::bindings[i];
    if (dlsym(lib, b.designName) == nullptr) renamed.insert(b.designName);
    // Comes after the design name was looked up, so a row that binds nothing still counts among
    // the renamed ones but has no symbol or slot to check.
    if (b.symbol == nullptr) continue;
    EXPECT_NE(dlsym(lib, b.symbol), nullptr) << b.symbol;
    // The insert fails on a slot already seen. Two rows with one slot would have the later symbol
    // overwrite the earlier.
    EXPECT_TRUE(slots.insert(b.slot).second) << "two rows fill the slot of " << b.designName;
  }
  // Compares the whole set, so a row beyond the first 46 whose design name the library lacks would
  // fail here too.
  EXPECT_EQ(renamed, (std::set<std::string>{"CRYPTO_set_locking_callback",
                                            "CRYPTO_set_id_callback", "CRYPTO_num_locks",
                                            "SSL_library_init", "SSL_load_error_strings",
                                            "SSL_get_peer_certificate"}));
  dlclose(lib);
}

TEST(SslBindingTable, TheFirstNameThatOpensIsLoadedAndNoneThatOpensIsError721) {
  // The loaded library is state of the whole process, and the checks for "not loaded" need a start
  // without one.
  if (ssl::loaded()) GTEST_SKIP() << "loaded by another test of this process";
  // The names are separated by colons. When none of them opens, the result is 721 and the function
  // table stays empty; below, the same missing first name is passed over and the second is loaded.
  EXPECT_EQ(ssl::load("libnosuch-orvo.so:also-missing.so"), 721);
  EXPECT_FALSE(ssl::loaded());
  EXPECT_EQ(ssl::fn.ctxNew, nullptr);
  EXPECT_EQ(ssl::load("libnosuch-orvo.so:libssl.so.3"), E_OK);
  EXPECT_TRUE(ssl::loaded());
  EXPECT_NE(ssl::fn.ctxNew, nullptr);
  ssl::unload();
  EXPECT_EQ(ssl::fn.ctxNew, nullptr);
}

// A library another user could have put in place is never loaded: no
// relative path, no file in a folder that others may write.
TEST(SslBindingTable, OnlyLibraryFilesThatRootAloneCouldHavePlacedAreLoaded) {
  if (ssl::loaded()) GTEST_SKIP() << "loaded by another test of this process";
  void* sys = dlopen("libssl.so.3", RTLD_LAZY);
  ASSERT_NE(sys, nullptr);
  char origin[4096] = {};
  // Asks the loader which folder the library came from, so the real path needn't be known in
  // advance for each system.
  ASSERT_EQ(dlinfo(sys, RTLD_DI_ORIGIN, origin), 0);
  dlclose(sys);
  const std::string real = std::string(origin) + "/libssl.so.3";
  // The process number keeps two runs in the same working folder apart, as mkdir fails on a name
  // that exists.
  const std::string rel = "sslcopy-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(rel.c_str(), 0755), 0);
  ScratchDir open("sslopen", 0777);
  // A mode given at creation is cut by the umask, for example 0777 to 0755 under 022, and the
  // folder would then not be writable by others. chmod isn't cut.
  ASSERT_EQ(chmod(open.path().c_str(), 0777), 0);
  for (const std::string& dir : {rel, open.path()})
    std::filesystem::copy_file(real, dir + "/libssl.so.3");
  // All three files have the same content, so the differing results come from where each one lies.
  struct Case {
    std::string names;
    Errno rc;
  } cases[] = {{rel + "/libssl.so.3", 721}, {open / "libssl.so.3", 721}, {real, E_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    EXPECT_EQ(ssl::load(c.names.c_str()), c.rc);
    EXPECT_EQ(ssl::loaded(), c.rc == E_OK);
    // Done after refused cases as well, so each case starts with nothing loaded.
    ssl::unload();
  }
  std::filesystem::remove_all(rel);
}

TEST_F(SecurityImpTest, ThisNodesKeyComesFromItsCertificate) {
  ASSERT_NE(secImp->myKey(), nullptr);
  const std::string mine(reinterpret_cast<const char*>(secImp->myKey()->bytes),
                         secImp->myKey()->length);
  EXPECT_EQ(mine, home.der("id_rsa"));
  EXPECT_NE(mine, home.der("other"));
}

// A bad entry makes the call fail, yet the keys read before it stay in the list.
TEST_F(SecurityImpTest, AKeyFileKeepsTheKeysBeforeAnUnreadableOne) {
  const std::string file = home.ssl + "/keys";
  // The third key is cut off in its middle.
  const std::string third = readFile(home.ssl + "/id_rsa.pub");
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before it is read. The same form further down truncates the file first.
  std::ofstream(file) << readFile(home.ssl + "/id_rsa.pub") << readFile(home.ssl + "/other.pub")
                      << third.substr(0, third.size() / 2);
  ClusterInfoList keys;
  EXPECT_EQ(keys.addFromFile(file.c_str()), E_SEC_CONFIG);
  const std::string a = home.der("id_rsa"), b = home.der("other");
  EXPECT_TRUE(keys.contains(int(a.size()), a.data()));
  EXPECT_TRUE(keys.contains(int(b.size()), b.data()));
  // contains can't reveal an extra entry, such as one made from the broken third key; the count
  // can.
  int n = 0;
  for (ClusterInfo* ci = keys.getHead(); ci != nullptr; ci = ci->next) n++;
  EXPECT_EQ(n, 2);

  // Two keys and the end of the file; and a file that is not there.
  std::ofstream(file) << readFile(home.ssl + "/id_rsa.pub") << readFile(home.ssl + "/other.pub");
  ClusterInfoList whole;
  EXPECT_EQ(whole.addFromFile(file.c_str()), E_OK);
  EXPECT_TRUE(whole.contains(int(b.size()), b.data()));
  ClusterInfoList none;
  EXPECT_EQ(none.addFromFile((home.ssl + "/missing").c_str()), E_NOENT);
  EXPECT_TRUE(none.isEmpty());
}

TEST_F(SecurityImpTest, CipherListsAndTheirRefusal) {
  for (const char* list : {"AUTHONLY", "authonly", "ALL:eNULL:!aNULL", "AES128-SHA"}) {
    void* ctx = secImp->createCtx(list);
    EXPECT_NE(ctx, nullptr) << list;
    secImp->destroyCtx(ctx);
  }
  EXPECT_EQ(secImp->createCtx("NO-SUCH-CIPHER"), nullptr);
  void* ctx = secImp->createCtx(nullptr);
  ASSERT_NE(ctx, nullptr);
  // A refused list leaves the context with the caller, who still destroys it, whereas createCtx
  // returns null and leaves nothing to destroy.
  EXPECT_EQ(secImp->setCtxCipherList(ctx, "NO-SUCH-CIPHER"), E_SEC_CONFIG);
  secImp->destroyCtx(ctx);
}

TEST_F(SecurityImpTest, BothEndsSeeTheOthersKeyThenShutDownAndPlainBytesFollow) {
  for (const char* list : {"ALL:eNULL:!aNULL", "AUTHONLY"}) {
    void* ctx = secImp->createCtx(list);
    ASSERT_NE(ctx, nullptr);
    {
      Pair p;
      handshake(p, ctx, ctx);
      ASSERT_EQ(p.clientRc, E_OK) << list;
      ASSERT_EQ(p.serverRc, E_OK) << list;
      const std::string mine(reinterpret_cast<const char*>(secImp->myKey()->bytes),
                             secImp->myKey()->length);
      // Both ends use this node's certificate, so each sees the node's own key as its peer's.
      EXPECT_EQ(peerKey(p.client), mine);
      EXPECT_EQ(peerKey(p.server), mine);

      // Both shut down in order, each stepping as its side does.
      Errno crc = -1;
      // Each side's shutdown waits for the other's, hence two threads. close sets the pointer to
      // null when it is finished, which ends the loop; the bound of 100 keeps a failure from
      // hanging the test.
      std::thread c([&] {
        for (int i = 0; i < 100 && p.client != nullptr; i++) {
          crc = secImp->close(&p.client, false);
          if (crc == E_SEC_WANT_READ) {
            pollfd w{p.fds[0], POLLIN, 0};
            poll(&w, 1, 30000);
          }
        }
        // The connection goes on as plain TCP at once.
        send(p.fds[0], "plain", 5, MSG_NOSIGNAL);
      });
      Errno src = -1;
      for (int i = 0; i < 100 && p.server != nullptr; i++) {
        src = secImp->close(&p.server, false);
        if (src == E_SEC_WANT_READ) {
          pollfd w{p.fds[1], POLLIN, 0};
          poll(&w, 1, 30000);
        }
      }
      c.join();
      EXPECT_EQ(crc, E_OK) << list;
      EXPECT_EQ(src, E_OK) << list;
      char buf[6] = {};
      // The client may send these bytes while the server is still shutting down. They arrive whole
      // only if the server's close reads no further than the end of the TLS session.
      EXPECT_EQ(recv(p.fds[1], buf, 5, MSG_WAITALL), 5);
      EXPECT_STREQ(buf, "plain");
    }
    secImp->destroyCtx(ctx);
  }
}

TEST_F(SecurityImpTest, AShutdownThePeerNeverAnswersEndsAfterTheSeventeenthCallWith729) {
  void* ctx = secImp->createCtx(nullptr);
  ASSERT_NE(ctx, nullptr);
  {
    Pair p;
    handshake(p, ctx, ctx);
    ASSERT_EQ(p.clientRc, E_OK);
    ASSERT_EQ(p.serverRc, E_OK);
    // The server never calls close, so no answer comes. The results are one E_AGAIN, fifteen
    // E_SEC_WANT_READ and the final error, 17 in all; the bound of 40 only stops an endless loop.
    std::vector<Errno> results;
    while (p.client != nullptr && results.size() < 40) results.push_back(secImp->close(&p.client, false));
    ASSERT_EQ(results.size(), 17u);
    EXPECT_EQ(results.front(), E_AGAIN);
    for (size_t i = 1; i < 16; i++) EXPECT_EQ(results[i], E_SEC_WANT_READ) << i;
    EXPECT_EQ(results.back(), E_SEC_SHUTDOWN);
    // The pointer is cleared on this failure too, so the Pair's destructor won't close the client
    // a second time.
    EXPECT_EQ(p.client, nullptr);
    secureConn_t* none = nullptr;
    EXPECT_EQ(secImp->close(&none, false), E_INVAL);
  }
  secImp->destroyCtx(ctx);
}

}  // namespace
