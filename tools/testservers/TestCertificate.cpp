/*
 * Makes a CA and a server certificate signed by it, and writes both certificates and the server's
 * key as PEM files. create does the work in a given directory; createTemporary calls it on a new
 * one and marks the result so that its destructor deletes the directory. The CA's key is never
 * written and is freed when create returns, so that CA can sign nothing more.
 */
#include "tools/testservers/TestCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tw::testservers {

namespace {

// These deleters let the early returns below free OpenSSL objects without cleanup code.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key makeKey() {
    return Key(EVP_EC_gen("P-256"));
}

// Builds one extension from OpenSSL's text form. The context names subject and issuer because the
// key identifiers are computed from them. X509_add_ext stores a copy, so ext is freed whether or
// not that worked.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A null issuer makes the certificate self-signed: it is its own signer and is signed with its own
// key. Returns null on failure.
Cert makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool isCA) {
    Cert cert(X509_new());
    if (!cert) return nullptr;
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    // Random, so that certificates from separate runs, which share an issuer name, do not repeat a
    // serial number.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    serial[0] &= 0x7f; // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from an hour ago, which tolerates a clock that is slightly behind, until seven days
    // (604800 seconds) from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    // Must come before the extensions, since the subject key identifier is a hash of this key.
    X509_set_pubkey(cert.get(), key);

    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tarnwick tests"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    // The subject has to be complete by now, because a self-signed certificate copies its own.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

    bool ok = true;
    if (isCA) {
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The server certificate's authority key identifier is taken from this one, and
        // "keyid:always" fails if the issuer has none.
        ok = ok && addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        ok = ok && addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients compare the host they connect to with these entries, so a server reached under
        // another name fails their check.
        ok = ok && addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
        ok = ok && addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    if (!ok) return nullptr;
    // Last, because the signature covers everything set above.
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
    return cert;
}

template <typename Write> bool writePem(const std::filesystem::path& file, Write&& write) {
    FILE* f = std::fopen(file.c_str(), "w");
    if (!f) return false;
    bool ok = write(f);
    // fclose comes first in the condition so that the file is closed even after a failed write.
    // Its result counts because buffered data may only reach the disk there.
    return std::fclose(f) == 0 && ok;
}

} // namespace

std::shared_ptr<TestCertificate> TestCertificate::create(const std::filesystem::path& directory, std::string* error) {
    auto fail = [&](const std::string& why) -> std::shared_ptr<TestCertificate> {
        if (error) *error = why;
        return nullptr;
    };
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) return fail("cannot create " + directory.string() + ": " + ec.message());

    Key caKey = makeKey();
    Key serverKey = makeKey();
    if (!caKey || !serverKey) return fail("cannot make keys");
    // The CA comes first: the server certificate needs its name, key identifier and key.
    Cert ca = makeCertificate(caKey.get(), "Tarnwick Test CA", nullptr, nullptr, true);
    if (!ca) return fail("cannot make the CA certificate");
    Cert server = makeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), false);
    if (!server) return fail("cannot make the server certificate");

    // The constructor is private, so make_shared cannot be used. With false, a directory named by
    // the caller is kept.
    std::shared_ptr<TestCertificate> result(new TestCertificate(directory, false));
    if (!writePem(result->caFile(), [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; }) ||
        !writePem(result->certificateFile(), [&](FILE* f) { return PEM_write_X509(f, server.get()) == 1; }) ||
        !writePem(result->keyFile(), [&](FILE* f) {
            // No cipher and no passphrase: the key is stored unencrypted, so the server can load
            // it without a prompt.
            return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
        }))
        return fail("cannot write the certificates into " + directory.string());
    return result;
}

std::shared_ptr<TestCertificate> TestCertificate::createTemporary(std::string* error) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-tls-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    if (!mkdtemp(pattern.data())) {
        if (error) *error = "cannot make a temporary directory";
        return nullptr;
    }
    auto made = create(pattern, error);
    if (!made) {
        std::error_code ec;
        // No object exists to remove the directory after a failure, so it is done here.
        std::filesystem::remove_all(pattern, ec);
        return nullptr;
    }
    made->m_remove = true;
    return made;
}

TestCertificate::~TestCertificate() {
    if (m_remove) {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_directory, ec);
    }
}

} // namespace tw::testservers
