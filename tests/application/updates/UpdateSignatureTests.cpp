/*
 * Checks signing and verification of update archives from two sides: inside the process, with keys
 * and signatures made by UpdateSignature, and end to end, with the signing tool run as a child
 * process on files in a temporary home. Both tests judge through one helper that turns the outcome
 * of verify into an optional error code, so acceptance and each kind of refusal are compared the
 * same way. The tool test is a chain: the key it generates first signs the archive later, and the
 * printed texts feed the in-process check.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "application/updates/UpdateError.h"
#include "application/updates/UpdateSignature.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryHome.h"

namespace {

// An empty result means verify returned; otherwise it is the code of the UpdateError it threw.
// Another type of exception passes through and fails the calling test.
std::optional<UpdateError::Code> verdict(const std::string& bytes, const std::optional<std::string>& signature,
                                         const std::optional<std::string>& publicKey) {
    try {
        UpdateSignature::verify(bytes, signature, publicKey, "the update 2.0");
        return std::nullopt;
    } catch (const UpdateError& error) {
        return error.code();
    }
}

}  // namespace

TEST(UpdateSignature, OnlyTheSignatureOfTheseBytesWithThisKeyVerifies) {
    using Code = UpdateError::Code;
    const auto key = UpdateSignature::generateKeyPair();
    const auto other = UpdateSignature::generateKeyPair();
    const std::string archive = "archive bytes";
    const auto signature = UpdateSignature::sign(archive, key.secretKey);
    std::string flipped = archive;
    // Flips the lowest bit of the fourth byte, so 'h' (0x68) becomes 'i' (0x69) and the length
    // stays the same.
    flipped[3] ^= 1;
    std::string badSignature = signature;
    // Picks a letter sure to differ from the present one. Both are base64 letters, so the text
    // stays well formed and only the decoded bytes change.
    badSignature[0] = badSignature[0] == 'A' ? 'B' : 'A';

    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> signature;
        std::optional<std::string> publicKey;
        std::optional<Code> error;
    };
    // The code tells whose fault it is: a missing or unreadable public key is a configuration
    // error, while a bad signature is an invalid one. The short signature keeps 40 characters, ten
    // whole base64 groups, so it is wrong by its length and not by its form.
    const Case cases[] = {
        {"signed", archive, signature, key.publicKey, std::nullopt},
        {"one bit changed", flipped, signature, key.publicKey, Code::signatureInvalid},
        {"longer archive", archive + "x", signature, key.publicKey, Code::signatureInvalid},
        {"other key", archive, signature, other.publicKey, Code::signatureInvalid},
        {"changed signature", archive, badSignature, key.publicKey, Code::signatureInvalid},
        {"signature not base64", archive, std::string("not base64!"), key.publicKey, Code::signatureInvalid},
        {"short signature", archive, signature.substr(0, 40), key.publicKey, Code::signatureInvalid},
        {"no signature", archive, std::nullopt, key.publicKey, Code::signatureMissing},
        {"no public key", archive, signature, std::nullopt, Code::configuration},
        {"public key not base64", archive, signature, std::string("???"), Code::configuration},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(c.bytes, c.signature, c.publicKey), c.error) << c.name;
}

TEST(UpdateSignature, TheReleaseToolSignsWhatTheProgramVerifies) {
    TemporaryHome home;
    const auto keyFile = home.root() / "signing.key";
    const auto archiveFile = home.root() / "release.tar.gz";
    const std::string archive(5000, 'r');
    // The unnamed stream is closed at the end of this statement, so the whole archive is on disk
    // before the tool reads it.
    std::ofstream(archiveFile, std::ios::binary) << archive;

    ChildProcess generate(VANTREL_SIGN_UPDATE, {"generate-key", keyFile.string()});
    ASSERT_EQ(generate.wait().status, 0);
    // The tool prints the public key as its first line; the secret one goes to the key file.
    const auto publicKey = generate.output().substr(0, generate.output().find('\n'));
    // Compares the whole permission set, so any access for group or others fails, as does an
    // execute bit.
    EXPECT_EQ(std::filesystem::status(keyFile).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The file must also survive this run unchanged, since the signature made from it below is
    // checked against the public key of the first run.
    ChildProcess again(VANTREL_SIGN_UPDATE, {"generate-key", keyFile.string()});
    EXPECT_EQ(again.wait().status, 1) << "an existing key is never replaced";

    ChildProcess sign(VANTREL_SIGN_UPDATE, {"sign", keyFile.string(), archiveFile.string()});
    ASSERT_EQ(sign.wait().status, 0);
    const std::string& line = sign.output();
    const std::string mark = "vantrel:signature=\"";
    // rfind with position 0 can match only at the start, so this tests for a prefix; 5000 is the
    // archive's size in bytes.
    ASSERT_EQ(line.rfind("length=\"5000\" ", 0), 0u) << line;
    const auto start = line.find(mark) + mark.size();
    // start lies just past the opening quote, so the length runs up to the closing one.
    const auto signature = line.substr(start, line.find('"', start) - start);
    EXPECT_EQ(verdict(archive, signature, publicKey), std::nullopt) << line;
    EXPECT_EQ(verdict(archive + "!", signature, publicKey), UpdateError::Code::signatureInvalid);
}
