#pragma once
// UpdateSignature: Ed25519 detached signatures of update archives
// (libsodium). The program's metadata carries the public key
// ("VantrelUpdatePublicKey", base64); releases are signed with the private
// key, which never enters the repository (see vantrel-sign-update). Keys and
// signatures travel as standard base64. Any thread.

#include <optional>
#include <string>

namespace UpdateSignature {

struct KeyPair {
    std::string publicKey;  // base64 of 32 bytes
    std::string secretKey;  // base64 of 64 bytes (seed and public key)
};

KeyPair generateKeyPair();
/// The public half of a base64 secret key; throws std::invalid_argument.
std::string publicKeyOf(const std::string& secretKey);
/// The base64 signature of `bytes`; throws std::invalid_argument for a key
/// that is not a base64 secret key.
std::string sign(const std::string& bytes, const std::string& secretKey);

/// Throws UpdateError: signatureMissing when there is no signature,
/// configuration when the public key is missing or unusable,
/// signatureInvalid when the signature does not verify. `what` names the
/// archive ("the update 2.1").
void verify(const std::string& bytes, const std::optional<std::string>& signature,
            const std::optional<std::string>& publicKey, const std::string& what);

}  // namespace UpdateSignature
