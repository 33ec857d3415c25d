/*
 * Builds a throwaway two-level certificate chain with OpenSSL: a self-signed CA and a server
 * certificate signed with the CA's key. For either one, a key and an unsigned certificate are made
 * first, then the issuer and extensions are added, and the signature comes last because it covers
 * those fields. OpenSSL failures go through check(), which turns them into exceptions, while smart
 * pointers free the keys, certificates and BIOs. The PEM text is both returned and written to
 * files. The CA's private key is dropped on return, so a caller cannot sign further certificates
 * with it.
 */
#include "test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace zimbrel::testing {
namespace {

constexpr long kSecondsPerDay = 24 * 60 * 60;

// The free function is a template argument, so the deleter stores nothing and each owner below
// releases its object with the matching OpenSSL call.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Reports the earliest queued OpenSSL error, if there is one, then empties the queue so that
// leftover entries are not blamed for a later failure.
[[noreturn]] void throw_openssl(const std::string& what) {
  std::string text = what;
  if (unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  throw std::runtime_error("test certificates: " + text);
}

void check(bool ok, const char* what) {
  if (!ok) throw_openssl(what);
}

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

void set_name(X509_NAME* name, const std::string& common_name) {
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("zimbrel tests"), -1, -1,
                                   0) == 1,
        "subject O");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0) == 1,
        "subject CN");
}

// The context lets values such as "hash" and "keyid:always" be worked out from the subject and
// issuer certificates, so the public key must be set before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  const int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the extension is freed here either way, before check() can
  // throw.
  X509_EXTENSION_free(ext);
  check(ok == 1, "adding a certificate extension");
}

// Issuer, extensions and signature are left to the caller.
CertPtr make_cert(EVP_PKEY* subject_key, const std::string& common_name) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "certificate version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
  serial[0] &= 0x7F;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr,
        "serial number");
  BN_free(bn);
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kSecondsPerDay) != nullptr, "validity");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365 * kSecondsPerDay) != nullptr,
        "validity");
  check(X509_set_pubkey(cert.get(), subject_key) == 1, "public key");
  set_name(X509_get_subject_name(cert.get()), common_name);
  return cert;
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  char* data = nullptr;
  // The bytes belong to the BIO, so they are copied into a string before bio is destroyed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr &&
            PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the test below also catches a write that fails only then, as on
  // a full disk.
  out.close();
  if (!out) throw std::runtime_error("test certificates: cannot write " + path.string());
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        std::vector<std::string> dns_names,
                                        std::vector<std::string> ips) {
  if (dns_names.empty() && ips.empty()) {
    throw std::runtime_error("test certificates: a server certificate needs a name");
  }
  KeyPtr ca_key = make_key();
  CertPtr ca = make_cert(ca_key.get(), "zimbrel test CA");
  check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1, "CA issuer");
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // The identifier is copied from the issuer's subject key identifier, here the CA's own, so that
  // extension has to be added first.
  add_extension(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing the CA");

  std::string alt_names;
  for (const auto& name : dns_names) alt_names += (alt_names.empty() ? "" : ",") + ("DNS:" + name);
  for (const auto& ip : ips) alt_names += (alt_names.empty() ? "" : ",") + ("IP:" + ip);

  KeyPtr server_key = make_key();
  // The first DNS name doubles as the common name, which OpenSSL limits to 64 characters; with IP
  // addresses alone a fixed text is used.
  CertPtr server =
      make_cert(server_key.get(), dns_names.empty() ? "zimbrel test server" : dns_names.front());
  check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) == 1, "server issuer");
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  add_extension(server.get(), ca.get(), NID_subject_alt_name, alt_names);
  // Signed with the CA's key, not the server's own, so the certificate verifies against ca.pem.
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "signing the server certificate");

  TestCertificates out;
  out.ca_cert_pem = cert_pem(ca.get());
  out.server_cert_pem = cert_pem(server.get());
  out.server_key_pem = key_pem(server_key.get());
  out.ca_cert_file = dir / "ca.pem";
  out.server_cert_file = dir / "server.pem";
  out.server_key_file = dir / "server-key.pem";
  // The folder must already exist, since ofstream creates none; files with these names are
  // overwritten.
  write_file(out.ca_cert_file, out.ca_cert_pem);
  write_file(out.server_cert_file, out.server_cert_pem);
  write_file(out.server_key_file, out.server_key_pem);
  return out;
}

}  // namespace zimbrel::testing
