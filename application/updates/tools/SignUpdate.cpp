// vantrel-sign-update: makes the update signing key and signs release
// archives with it. The private key lives in a file of its own, outside the
// repository, readable by its owner only; the public key goes into the
// program's metadata (VantrelUpdatePublicKey).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "application/updates/UpdateSignature.h"
#include "platform/foundation/FileContents.h"

namespace {

constexpr const char* kUsage =
    "usage: vantrel-sign-update generate-key KEY_FILE   write a new private key (refuses to replace one)\n"
    "                                                  and print its public key\n"
    "       vantrel-sign-update public-key KEY_FILE     print the public key of a private key\n"
    "       vantrel-sign-update sign KEY_FILE ARCHIVE   print the enclosure's length and signature\n";

// Returns the key with trailing line ends and spaces removed, after proving it usable. Both
// commands that take an existing key go through here, so they accept and reject the same files.
std::string readKey(const std::string& path) {
    struct stat info {};
    // Any group or other permission bit triggers the warning: 0640 does, 0600 does not. It goes to
    // stderr and the key is still used.
    if (stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        std::cerr << "vantrel-sign-update: warning: " << path << " can be read by others; keep it 0600\n";
    }
    // generate() ends the file with a newline, which must come off before the text is handed on as
    // a key.
    auto text = FileContents::read(path, FileContents::Options{4096, true});
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    try {
        // The derived public key is discarded; the call is made for its exception, which is
        // rethrown with the path so the message names the file.
        UpdateSignature::publicKeyOf(text);
    } catch (const std::invalid_argument& error) {
        throw std::invalid_argument(path + ": " + error.what());
    }
    return text;
}

int generate(const std::string& path) {
    const auto pair = UpdateSignature::generateKeyPair();
    // O_EXCL makes the open fail when the path already exists, so an existing key is never
    // overwritten. Passing 0600 at creation means the file is at no moment readable by others.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::cerr << "vantrel-sign-update: cannot create " << path << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    const std::string line = pair.secretKey + "\n";
    // A short write counts as a failure, and fsync comes before the public key is printed, so
    // nobody is given a public key whose private half was not stored.
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
    close(fd);
    if (!written) {
        std::cerr << "vantrel-sign-update: cannot write " << path << "\n";
        // A partial file left behind would make the next attempt fail on O_EXCL.
        unlink(path.c_str());
        return 1;
    }
    std::cout << pair.publicKey << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        if (arguments.size() == 2 && arguments[0] == "generate-key") return generate(arguments[1]);
        if (arguments.size() == 2 && arguments[0] == "public-key") {
            std::cout << UpdateSignature::publicKeyOf(readKey(arguments[1])) << "\n";
            return 0;
        }
        if (arguments.size() == 3 && arguments[0] == "sign") {
            const auto key = readKey(arguments[1]);
            const auto archive = FileContents::read(arguments[2], FileContents::Options{std::size_t{1} << 30, true});
            // Length and signature come from the same bytes in memory, so they describe one
            // archive even if the file changes meanwhile. Only this line goes to stdout.
            std::cout << "length=\"" << archive.size() << "\" vantrel:signature=\"" << UpdateSignature::sign(archive, key)
                      << "\"\n";
            return 0;
        }
    } catch (const std::exception& error) {
        std::cerr << "vantrel-sign-update: " << error.what() << "\n";
        return 1;
    }
    // Reached by an unknown command or a wrong argument count; status 2 sets that apart from a
    // command that failed, which gives 1.
    std::cerr << kUsage;
    return 2;
}
