// The program's command line. Input: the arguments, NUL-separated. What
// the launch, the choice of platform and the simulated Mac read from it
// must agree, and a value they do not take is one PlatformError.
#include <algorithm>
#include <cstdint>

#include "application/launch/Launch.h"
#include "fuzz/FuzzInput.h"
#include "platform/Platform.h"
#include "platform/sim/SimulatedPlatform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto arguments = size == 0 ? std::vector<std::string>{} : fuzz::fields(fuzz::text(data, size), '\0');
    const auto request = Launch::request(arguments);
    const bool asksHelp = std::any_of(arguments.begin(), arguments.end(), [](const std::string& argument) {
        return argument == Launch::kHelpArgument || argument == "-h" || argument == Launch::kVersionArgument;
    });
    if (asksHelp != (request.action == Launch::Request::Action::help ||
                     request.action == Launch::Request::Action::version)) {
        fuzz::finding();
    }
    Platform::Arguments platform;
    try {
        platform = Platform::arguments(arguments);
    } catch (const PlatformError&) {
        return 0;
    }
    if (platform.audio && *platform.audio != "simulated" && *platform.audio != "pipewire") fuzz::finding();
    try {
        const auto world = sim::worldPath(arguments, "");
        // A world the simulated Mac reads is one the choice of platform saw.
        if (!world.empty() && !platform.world) fuzz::finding();
    } catch (const PlatformError& e) {
        if (!platform.world) fuzz::finding();
    }
    return 0;
}
