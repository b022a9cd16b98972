#pragma once
// An X display number that no X server on this machine uses: neither its
// socket nor its lock file exists. (Servers started with -displayfd or by
// xvfb-run -a pick low numbers or 99 and up; these are far above. The
// range is wide so that two tests running at once, whose process ids are
// close, do not start from the same number before either server is up.)

#include <filesystem>
#include <string>
#include <unistd.h>

inline std::string freeDisplay() {
    for (int n = 4000 + static_cast<int>(getpid() % 50000);; ++n) {
        const auto number = std::to_string(n);
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + number) &&
            !std::filesystem::exists("/tmp/.X" + number + "-lock")) {
            return ":" + number;
        }
    }
}
