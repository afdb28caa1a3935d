#include "tests/support/TestKeys.h"

#include <cstdlib>

bool makeTestKey(const std::string& dir, const std::string& name) {
  const std::string k = dir + "/" + name;
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" + name +
                          "' -keyout '" + k + "' -out '" + k +
                          ".cert' >/dev/null 2>&1 && openssl x509 -in '" + k +
                          ".cert' -pubkey -noout >'" + k + ".pub'";
  return system(cmd.c_str()) == 0;
}
