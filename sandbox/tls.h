// The sandbox's own certificate authority and server certificate, kept in its state directory so
// that clients can trust ca.pem across restarts.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace kelto::sandbox {

template <auto Free>
struct OpenSslDeleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;

struct TlsMaterial {
  X509Ptr cert;          // the server certificate, issued by the CA in ca.pem
  KeyPtr key;            // its private key
  bool created = false;  // true when this start made a new CA, so clients must trust the new ca.pem
};

// Loads ca.pem, server.pem and server-key.pem from dir when they exist, belong together and are
// still valid; otherwise creates a new CA (EC P-256, self-signed) and a server certificate for
// localhost, 127.0.0.1 and ::1 signed by it, and writes all three (the key with mode 0600). The CA's
// own key is never written, so it can sign nothing else afterwards. The error says what failed.
std::expected<TlsMaterial, std::string> loadOrCreateTls(const std::filesystem::path& dir);

}  // namespace kelto::sandbox
