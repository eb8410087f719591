// A test CA and certificates it signs, made with the OpenSSL API, and a
// scope that makes a file the process's trust store. For tests that speak
// TLS to a loopback server of their own.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <stdlib.h>

namespace crossprobe::test_ca {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

inline Key new_key() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer` (itself when null):
// a CA, or a server certificate for the names in `san`.
inline Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer_cert, EVP_PKEY* issuer_key,
                      bool ca, const char* san) {
  static long serial = 1;
  Cert cert(X509_new());
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* issuer = issuer_cert != nullptr ? issuer_cert : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  add_ext(x, issuer, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(x, issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, issuer, NID_key_usage, "critical,digitalSignature");
    add_ext(x, issuer, NID_ext_key_usage, "serverAuth");
    add_ext(x, issuer, NID_subject_alt_name, san);
  }
  if (issuer_cert != nullptr) add_ext(x, issuer, NID_authority_key_identifier, "keyid");
  X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

// A test CA, written to `ca_file`, and two certificates it signed with one
// key: one for this machine, one for another host.
struct Pki {
  Key ca_key = new_key();
  Cert ca = make_cert(ca_key.get(), "crossprobe test CA", nullptr, nullptr, true, nullptr);
  Key leaf_key = new_key();
  // Names this machine the ways a URL can: by name and by address.
  Cert local = make_cert(leaf_key.get(), "localhost", ca.get(), ca_key.get(), false,
                         "DNS:localhost,IP:127.0.0.1,IP:::1");
  // Signed by the same CA, for another host.
  Cert other = make_cert(leaf_key.get(), "other.example", ca.get(), ca_key.get(), false,
                         "DNS:other.example,IP:192.0.2.44");
  std::string dir;
  std::string ca_file;

  Pki() {
    char templ[] = "/tmp/crossprobe-test-ca-XXXXXX";
    dir = ::mkdtemp(templ);
    ca_file = dir + "/ca.pem";
    FILE* f = std::fopen(ca_file.c_str(), "w");
    PEM_write_X509(f, ca.get());
    std::fclose(f);
  }
  ~Pki() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;
};

// Points OpenSSL's default trust store of this process at a file (or, with
// none, leaves it the system's own) for the life of the object.
class TrustStoreFile {
 public:
  explicit TrustStoreFile(std::optional<std::string> path) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    if (path) {
      ::setenv("SSL_CERT_FILE", path->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  ~TrustStoreFile() {
    if (old_) {
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  TrustStoreFile(const TrustStoreFile&) = delete;
  TrustStoreFile& operator=(const TrustStoreFile&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace crossprobe::test_ca
