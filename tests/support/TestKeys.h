#pragma once
// Keys and certificates for tests of TLS authentication, made with the
// openssl command line.

#include <string>

// In dir: the private key `name`, its self-signed certificate name.cert and
// its public key alone name.pub (PEM). False when the command failed.
bool makeTestKey(const std::string& dir, const std::string& name);
