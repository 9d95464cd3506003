/*
 * Gives the sandbox its TLS identity: a localhost server certificate and key, signed by a CA made
 * on the spot. The entry point locks the directory, tries the stored PEM files, and generates a
 * complete new set when a check on them fails. Generation finishes all signing and encoding in
 * memory before it writes, so an OpenSSL failure leaves earlier files untouched. The CA key lives
 * only within one call to create, so replacing the server certificate means replacing the CA too.
 */
#include "tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <optional>
#include <tuple>

#include "files.h"

namespace kelto::sandbox {
namespace {

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION_free>>;

constexpr long kDay = 24L * 60 * 60;
// Valid from yesterday, so a clock slightly behind does not reject a fresh certificate.
constexpr long kValidFrom = -kDay;
// Counted from now, not from kValidFrom: 3650 - 1 = 3649 days ahead, which with the one day behind
// gives a span of exactly 3650 days.
constexpr long kValidUntil = 10L * 365 * kDay - kDay;

// OpenSSL's reason for the last failure, and the error queue cleared for the next call.
std::string sslFailure(std::string_view what) {
  // Takes the earliest queued error; the clear below drops any others. Code 0 means OpenSSL queued
  // nothing, and then the text is `what` alone.
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

KeyPtr newKey() {
  return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// Must run before signing, because the signature covers the extensions. The context supplies both
// certificates: "hash" reads the subject's public key, and "keyid" reads the issuer's subject key
// identifier, so those must already be set.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx{};
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool setName(X509_NAME* name, const char* commonName) {
  auto add = [name](const char* field, const char* text) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(text), -1, -1, 0) == 1;
  };
  return add("O", "kelto sandbox") && add("CN", commonName);
}

// A certificate for `key` named `commonName`, not yet signed. With no issuer it names itself.
X509Ptr newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer) {
  X509Ptr cert(X509_new());
  BignumPtr serial(BN_new());
  if (!cert || !serial) return nullptr;
  // The chain stops at the first failure, and its order matters: a self-issued certificate copies
  // its own subject as issuer, so setName has to come first. A 127-bit serial leaves the top bit
  // of 16 bytes clear, so it encodes as a positive number without a padding byte.
  bool ok =
      X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
      BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), kValidFrom) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidUntil) != nullptr &&
      X509_set_pubkey(cert.get(), key) == 1 && setName(X509_get_subject_name(cert.get()), commonName) &&
      X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer != nullptr ? issuer : cert.get())) == 1;
  return ok ? std::move(cert) : nullptr;
}

// What was written into a memory BIO.
std::expected<std::string, std::string> memoryText(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before the caller's BioPtr
  // frees it.
  long size = BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
  if (size <= 0 || data == nullptr) return std::unexpected(sslFailure("cannot encode PEM"));
  return std::string(data, static_cast<std::size_t>(size));
}

std::expected<std::string, std::string> certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    return std::unexpected(sslFailure("cannot encode PEM"));
  return memoryText(bio.get());
}

// The null cipher writes the key without a passphrase, which is why readKey can load it
// unattended.
std::expected<std::string, std::string> keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(sslFailure("cannot encode PEM"));
  }
  return memoryText(bio.get());
}

std::expected<TlsMaterial, std::string> create(const std::filesystem::path& dir) {
  KeyPtr caKey = newKey();
  KeyPtr serverKey = newKey();
  if (!caKey || !serverKey) return std::unexpected(sslFailure("cannot generate an EC P-256 key"));

  X509Ptr ca = newCertificate(caKey.get(), "kelto sandbox CA", nullptr);
  if (!ca || !addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) <= 0) {
    return std::unexpected(sslFailure("cannot create the CA certificate"));
  }

  X509Ptr server = newCertificate(serverKey.get(), "localhost", ca.get());
  // Clients match the address they dialled against the alternative names, so both loopback
  // addresses need IP entries; "IP:::1" is the prefix "IP:" followed by "::1". "keyid:always"
  // fails unless the CA already has its key identifier.
  if (!server || !addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") ||
      !addExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      !addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      X509_sign(server.get(), caKey.get(), EVP_sha256()) <= 0) {
    return std::unexpected(sslFailure("cannot create the server certificate"));
  }

  auto caText = certPem(ca.get());
  auto serverText = certPem(server.get());
  auto keyText = keyPem(serverKey.get());
  if (!caText) return std::unexpected(caText.error());
  if (!serverText) return std::unexpected(serverText.error());
  if (!keyText) return std::unexpected(keyText.error());
  // A later start reuses the files only when all three agree, so the order of writing does not matter
  // for a start that is cut short.
  for (auto [name, text, mode] :
       {std::tuple{"server-key.pem", &*keyText, mode_t{0600}},
        std::tuple{"server.pem", &*serverText, mode_t{0644}}, std::tuple{"ca.pem", &*caText, mode_t{0644}}}) {
    // If writing stops after server.pem, the new key and certificate match each other but an older
    // ca.pem does not verify them, so the next load rejects the set.
    if (auto written = writeFileAtomic(dir / name, *text, mode); !written) {
      return std::unexpected(written.error());
    }
  }
  return TlsMaterial{std::move(server), std::move(serverKey), true};
}

X509Ptr readCert(const std::filesystem::path& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr readKey(const std::filesystem::path& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Still valid a day from now, so a running sandbox does not see its certificate expire.
bool current(const X509* cert) {
  std::time_t tomorrow = std::time(nullptr) + kDay;
  // X509_cmp_time returns 0 on an unreadable time, which fails either strict comparison. A
  // certificate with 20 hours left is refused here and replaced.
  return X509_cmp_time(X509_get0_notBefore(cert), nullptr) < 0 &&
         X509_cmp_time(X509_get0_notAfter(cert), &tomorrow) > 0;
}

// The stored files when all three exist, read, agree and are current; nullopt otherwise.
std::optional<TlsMaterial> load(const std::filesystem::path& dir) {
  X509Ptr ca = readCert(dir / "ca.pem");
  X509Ptr server = readCert(dir / "server.pem");
  KeyPtr key = readKey(dir / "server-key.pem");
  // The null tests come first because the OpenSSL calls after them need all three objects.
  bool ok = ca && server && key && X509_check_private_key(server.get(), key.get()) == 1 &&
            X509_verify(server.get(), X509_get0_pubkey(ca.get())) == 1 && current(ca.get()) &&
            current(server.get());
  // Missing files are normal on a first start; their queued errors would otherwise be reported as
  // the cause of a later failure in create.
  ERR_clear_error();
  if (!ok) return std::nullopt;
  return TlsMaterial{std::move(server), std::move(key), false};
}

}  // namespace

// The lock object lives until return, so one lock covers both the check and the writing.
std::expected<TlsMaterial, std::string> loadOrCreateTls(const std::filesystem::path& dir) {
  // Two sandboxes starting on one directory must not write a CA and a certificate that do not match.
  auto lock = lockFile(dir / "tls.lock");
  if (!lock) return std::unexpected(lock.error());
  if (auto stored = load(dir)) return std::move(*stored);
  return create(dir);
}

}  // namespace kelto::sandbox
