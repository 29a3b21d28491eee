/*
 * Builds a throwaway chain of trust in memory and writes it out for programs that take PEM paths.
 * `make_pki` draws fresh P-256 keys, has `new_cert` sign a root with its own key and then two
 * leaves with the root's, and stores the results through `write_cert` and `write_key`. What the
 * caller gets back is paths, not contents. The root's private key is never written, so nothing
 * more can be issued under it afterwards.
 */
#pragma once
// A certificate authority made with OpenSSL at test time and the certificates it issued, as PEM
// files in a folder. Header-only, so the engine, live and command-line tests share it.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestov::testing {

// Filled by position in `make_pki`, so the order of these fields has to match the order of the
// writes there.
struct Pki {
  std::string ca_cert;
  std::string server_cert;  // for 127.0.0.1 and localhost
  std::string server_key;
  std::string client_cert;
  std::string client_key;
  std::string other_key;    // a key that matches no certificate
};

namespace pki_detail {
namespace fs = std::filesystem;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

inline Key new_key() { return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // The certificate takes a copy, appended at the end (-1), which is why `ext` is still freed
  // here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null `issuer` makes a self-signed root and leaves `usage` unread; otherwise `issuer_key` must
// be the key belonging to `issuer`.
inline Cert new_cert(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuer_key,
              const char* usage) {
  static long serial = 1;
  Cert cert(X509_new(), &X509_free);
  // Versions count from zero, so 2 means X.509 v3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // For a root this is the certificate itself, so its subject must be filled in before being
  // copied as issuer.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    add_extension(cert.get(), signer, NID_ext_key_usage, usage);
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Hashes the public key, which therefore has to be set already.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field above.
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

inline std::string write_cert(const fs::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "wb");
  PEM_write_X509(f, cert);
  std::fclose(f);
  return path.string();
}

inline std::string write_key(const fs::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // No cipher and no passphrase: the key is stored unencrypted.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  return path.string();
}

}  // namespace pki_detail

// `folder` must already exist; files of the same names are overwritten.
inline Pki make_pki(const std::filesystem::path& folder) {
  using namespace pki_detail;
  Key ca_key = new_key(), server_key = new_key(), client_key = new_key(), other = new_key();
  Cert ca = new_cert(ca_key.get(), "Kestov Test CA", nullptr, nullptr, nullptr);
  Cert server = new_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), "serverAuth");
  Cert client = new_cert(client_key.get(), "client", ca.get(), ca_key.get(), "clientAuth");
  return Pki{write_cert(folder / "ca.pem", ca.get()),
             write_cert(folder / "server.pem", server.get()),
             write_key(folder / "server.key", server_key.get()),
             write_cert(folder / "client.pem", client.get()),
             write_key(folder / "client.key", client_key.get()),
             write_key(folder / "other.key", other.get())};
}

}  // namespace kestov::testing
