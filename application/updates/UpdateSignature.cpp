/*
 * Makes keys, signs and verifies with libsodium, converting between its raw bytes and base64 text
 * at the edges. Each public function first initialises the library, then decodes its keys with an
 * exact length check before any of them reaches a libsodium call. Bad keys given to the signing
 * side are std::invalid_argument, while verify() reports in UpdateError codes that the updater can
 * show.
 */
#include "application/updates/UpdateSignature.h"

#include <sodium.h>

#include <stdexcept>
#include <vector>

#include "application/updates/UpdateError.h"

namespace {

void initialize() {
    // sodium_init() returns 1 when it has already run, so calling it every time is fine; only a
    // negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

std::optional<std::vector<unsigned char>> decoded(const std::string& text, std::size_t expected) {
    // The spare byte lets a text that is one byte too long decode, for example 33 bytes for a
    // 32-byte key, and fail the length test. Anything longer already fails in the decoder.
    std::vector<unsigned char> bytes(expected + 1);
    std::size_t length = 0;
    // Blanks and line ends inside the text are skipped. Because no end pointer is passed, other
    // characters left over after the base64 make the decoding fail.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), " \t\r\n", &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != expected) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

std::string encoded(const unsigned char* bytes, std::size_t length) {
    // The length macro counts the terminating zero: 32 bytes give 44 characters and so 45 here,
    // which the resize below brings back to 44.
    std::string text(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating zero
    return text;
}

std::vector<unsigned char> secretKeyBytes(const std::string& secretKey) {
    auto bytes = decoded(secretKey, crypto_sign_SECRETKEYBYTES);
    if (!bytes) throw std::invalid_argument("not a base64 Ed25519 secret key");
    return *bytes;
}

}  // namespace

namespace UpdateSignature {

KeyPair generateKeyPair() {
    initialize();
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(publicKey, secretKey);
    KeyPair pair{encoded(publicKey, sizeof publicKey), encoded(secretKey, sizeof secretKey)};
    // The raw key is wiped with sodium_memzero() because an ordinary memset() on a dying array may
    // be optimised away.
    sodium_memzero(secretKey, sizeof secretKey);
    return pair;
}

std::string publicKeyOf(const std::string& secretKey) {
    initialize();
    auto secret = secretKeyBytes(secretKey);
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    // The second half of the secret key is the public key, so this copies it out and does not
    // check that it belongs to the seed.
    crypto_sign_ed25519_sk_to_pk(publicKey, secret.data());
    sodium_memzero(secret.data(), secret.size());
    return encoded(publicKey, sizeof publicKey);
}

std::string sign(const std::string& bytes, const std::string& secretKey) {
    initialize();
    auto secret = secretKeyBytes(secretKey);
    unsigned char signature[crypto_sign_BYTES];
    // The signature's length is not asked for, as a detached Ed25519 signature has a fixed size of
    // 64 bytes.
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         secret.data());
    sodium_memzero(secret.data(), secret.size());
    return encoded(signature, sizeof signature);
}

void verify(const std::string& bytes, const std::optional<std::string>& signature,
            const std::optional<std::string>& publicKey, const std::string& what) {
    initialize();
    if (!signature) {
        throw UpdateError(UpdateError::Code::signatureMissing, "The feed gives no signature for " + what + "; it is not installed");
    }
    // An absent key and one that does not decode to 32 bytes both end as no key, and so as the
    // same configuration error.
    const auto key = publicKey ? decoded(*publicKey, crypto_sign_PUBLICKEYBYTES) : std::nullopt;
    if (!key) {
        throw UpdateError(UpdateError::Code::configuration,
                          "The program's metadata has no usable update public key (VantrelUpdatePublicKey); " + what +
                              " is not installed");
    }
    const auto detached = decoded(*signature, crypto_sign_BYTES);
    // The test for a decoded signature must come first, since the verification dereferences it.
    if (!detached || crypto_sign_verify_detached(detached->data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                                 bytes.size(), key->data()) != 0) {
        throw UpdateError(UpdateError::Code::signatureInvalid,
                          "The signature of " + what + " does not match its archive; it is not installed");
    }
}

}  // namespace UpdateSignature
