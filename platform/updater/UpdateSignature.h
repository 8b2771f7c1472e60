#pragma once

// Ed25519 signatures of update packages: the app carries the public key in its information dictionary
// (SUPublicEDKey, base64 of the 32 raw bytes); the feed carries each package's signature (base64 of 64 bytes). A
// package is installed only when its bytes verify against that key.

#include "base/Expected.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw::platform {

struct SignatureError {
    std::string description;
};

/// The raw bytes of a package's signature as the feed carries it (base64 of a 64-byte Ed25519 signature); nothing
/// when the text is not one.
std::optional<std::string> ed25519SignatureBytes(std::string_view signature);

/// Whether `signature` (base64) is the Ed25519 signature of `message` by `publicKey` (base64 of the raw key).
/// An error says what was wrong: a malformed key or signature, or a signature that does not match.
Expected<bool, SignatureError> verifyEd25519(std::string_view publicKey, std::string_view signature,
                                             std::string_view message);

/// A new key pair: the private key as PKCS#8 PEM and the public key as base64 of its raw bytes.
struct Ed25519KeyPair {
    std::string privateKeyPem;
    std::string publicKey;
};
Expected<Ed25519KeyPair, SignatureError> generateEd25519KeyPair();

/// The signature (base64) of `message` with a PEM private key; also gives the matching public key (base64).
struct Ed25519Signature {
    std::string signature;
    std::string publicKey;
};
Expected<Ed25519Signature, SignatureError> signEd25519(std::string_view privateKeyPem, std::string_view message);

} // namespace tw::platform
