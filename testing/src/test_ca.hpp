#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zimbrel::testing {

// A certificate authority made for one test, and a server certificate it signed.
struct TestCertificates {
  std::filesystem::path ca_cert_file;      // "ca.pem": trust this
  std::filesystem::path server_cert_file;  // "server.pem"
  std::filesystem::path server_key_file;   // "server-key.pem", unencrypted PKCS#8
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// Makes a fresh CA (EC P-256 keys, valid from a day ago for a year) and a server certificate
// for the given DNS names and IP addresses (IPv4 or IPv6 text), and writes the three PEM
// files into `dir`. Throws std::runtime_error with OpenSSL's text on failure.
TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        std::vector<std::string> dns_names,
                                        std::vector<std::string> ips);

}  // namespace zimbrel::testing
