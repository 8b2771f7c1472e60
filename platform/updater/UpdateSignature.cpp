/*
 * Makes and checks Ed25519 signatures with OpenSSL's EVP interface; keys and signatures travel as
 * base64 text, private keys as PEM. Verification decodes and measures both texts before OpenSSL
 * sees them, and answers with true or an error, never with false. Signing and key generation read
 * the public key back out of the private one through the same helper, so the two values they
 * return belong together. OpenSSL objects sit in unique_ptrs, which frees them on early returns,
 * and a failed OpenSSL call leaves the thread's error queue empty.
 */
#include "platform/updater/UpdateSignature.h"

#include "base/StringHelpers.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace tw::platform {

namespace {

// Raw sizes, before base64: a 32-byte key becomes 44 characters with padding, a 64-byte signature
// 88.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Takes the earliest queued error and clears the rest, because the queue belongs to the thread and
// a leftover entry would be blamed on a later, unrelated failure. With an empty queue the caller's
// words stand alone.
std::string opensslError(const std::string& what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return what + ": " + buffer;
}

Expected<std::string, SignatureError> rawPublicKey(EVP_PKEY* key) {
    std::string raw(kKeyBytes, '\0');
    // In and out: the room in the buffer goes in, the number of bytes written comes back.
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
        length != kKeyBytes) {
        return unexpected(SignatureError{opensslError("Cannot read the public key")});
    }
    return base64(raw);
}

} // namespace

std::optional<std::string> ed25519SignatureBytes(std::string_view signature) {
    auto bytes = base64DecodedBytes(signature);
    // Text can be valid base64 and still decode to another length, so the size is checked as well.
    if (!bytes || bytes->size() != kSignatureBytes) return std::nullopt;
    return bytes;
}

Expected<bool, SignatureError> verifyEd25519(std::string_view publicKey, std::string_view signature,
                                             std::string_view message) {
    auto keyBytes = base64DecodedBytes(publicKey);
    if (!keyBytes || keyBytes->size() != kKeyBytes) {
        return unexpected(SignatureError{"The update key is not base64 of a 32-byte Ed25519 key"});
    }
    auto signatureBytes = ed25519SignatureBytes(signature);
    if (!signatureBytes) {
        return unexpected(SignatureError{"The signature is not base64 of a 64-byte Ed25519 signature"});
    }
    Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(keyBytes->data()), keyBytes->size()));
    if (!key) return unexpected(SignatureError{opensslError("The update key is not usable")});
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    // The digest stays null because Ed25519 does its own hashing; OpenSSL accepts it only through
    // the one-shot EVP_DigestVerify, with the whole message in memory.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return unexpected(SignatureError{opensslError("Cannot start the verification")});
    }
    // Gives 1 for a match, 0 for a mismatch and other values for errors; whatever is not 1 is
    // refused below.
    const int verified = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signatureBytes->data()),
                                          signatureBytes->size(),
                                          reinterpret_cast<const unsigned char*>(message.data()), message.size());
    ERR_clear_error();
    if (verified != 1) return unexpected(SignatureError{"The signature does not match the package"});
    return true;
}

Expected<Ed25519KeyPair, SignatureError> generateEd25519KeyPair() {
    EVP_PKEY* made = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                        &EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1) {
        return unexpected(SignatureError{opensslError("Cannot make a key pair")});
    }
    // Ownership starts here: keygen has succeeded, so `made` points to a key that must be freed.
    Key key(made);
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // A null cipher and no passphrase give unencrypted PEM, so the caller holds the private key in
    // plain text.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return unexpected(SignatureError{opensslError("Cannot write the private key")});
    }
    char* data = nullptr;
    // `data` points into the BIO's own memory; the string returned below copies it before `bio` is
    // freed.
    long length = BIO_get_mem_data(bio.get(), &data);
    auto pub = rawPublicKey(key.get());
    if (!pub) return unexpected(pub.error());
    return Ed25519KeyPair{std::string(data, static_cast<std::size_t>(length)), *pub};
}

Expected<Ed25519Signature, SignatureError> signEd25519(std::string_view privateKeyPem, std::string_view message) {
    // The BIO reads the caller's text in place, without copying it.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())));
    Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // PEM of another kind, such as an RSA key, parses without error, so the type is checked too.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        ERR_clear_error();
        return unexpected(SignatureError{"The private key is not an Ed25519 key in PEM"});
    }
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    std::string signature(kSignatureBytes, '\0');
    std::size_t length = signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        return unexpected(SignatureError{opensslError("Cannot sign")});
    }
    signature.resize(length);
    auto pub = rawPublicKey(key.get());
    if (!pub) return unexpected(pub.error());
    return Ed25519Signature{base64(signature), *pub};
}

} // namespace tw::platform
