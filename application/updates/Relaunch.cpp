/*
 * Rebuilds the argument list from the running process's command line and passes it to execv with
 * the new executable.
 */
#include "application/updates/Relaunch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/foundation/FileContents.h"
#include "platform/foundation/SystemLog.h"

namespace Relaunch {

void replaceProcess(const std::filesystem::path& executable) {
    std::vector<std::string> arguments{executable.string()};
    try {
        // Zero-separated; the first is this process's own name.
        const auto commandLine = FileContents::read("/proc/self/cmdline", std::size_t{1} << 20);
        // Starting at the first zero skips the old name, which the executable's path replaces. For
        // "app\0-x\0" start is 3, the argument is "-x", and the zero at 6 ends the loop.
        std::size_t start = commandLine.find('\0');
        while (start != std::string::npos && start + 1 < commandLine.size()) {
            const auto end = commandLine.find('\0', start + 1);
            arguments.push_back(commandLine.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
            start = end;
        }
    } catch (const FileContents::Error&) {
        // Without its arguments the program still starts as a normal launch.
    }
    // These pointers lead into the strings of `arguments`, which must stay unchanged until execv;
    // the null marks the end.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(executable.c_str(), argv.data());
    SystemLog::log("[updates] Could not restart " + executable.string() + ": " + std::strerror(errno));
}

}  // namespace Relaunch
