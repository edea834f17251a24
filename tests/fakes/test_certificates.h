// Throwaway TLS credentials for fakes: a certificate authority made for one test and a server
// certificate it signs for the host names the test asks for (and 127.0.0.1). Clients trust the
// authority through the test-only CA file setting, never the system's store.
#pragma once
#include <string>
#include <vector>

namespace ostrel::test {

struct TestCertificates {
  std::string ca_pem;    // the authority's certificate
  std::string cert_pem;  // the server's certificate
  std::string key_pem;   // the server's private key
};

// P-256 keys, valid from an hour ago for a day.
TestCertificates make_test_certificates(const std::vector<std::string>& host_names);

}  // namespace ostrel::test
