#pragma once
// An X display number that no X server on this machine uses: neither its
// socket nor its lock file exists. (Servers started with -displayfd or by
// xvfb-run -a pick low numbers or 99 and up; these are far above.)

#include <filesystem>
#include <string>
#include <unistd.h>

inline std::string freeDisplay() {
    for (int n = 4000 + static_cast<int>(getpid() % 1000);; ++n) {
        const auto number = std::to_string(n);
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + number) &&
            !std::filesystem::exists("/tmp/.X" + number + "-lock")) {
            return ":" + number;
        }
    }
}
