/*
 * Answers each question about a process by reading a property of its object id, so two calls may
 * disagree. Finding the owner combines two such reads, while belonging() leaves the search to the
 * current ProcessCatalog.
 */
#include "VantrelAudio/AudioProcess.h"

#include "VantrelAudio/AppMatcher.h"
#include "VantrelAudio/HAL.h"
#include "VantrelAudio/ProcessCatalog.h"
#include "VantrelAudio/Responsibility.h"

pid_t AudioProcess::pid() const {
    const auto value = HAL::scalar<UInt32>(id_, HAL::address(kAudioProcessPropertyPID));
    return value ? static_cast<pid_t>(*value) : 0;
}

std::string AudioProcess::bundleID() const {
    return HAL::string(id_, HAL::address(kAudioProcessPropertyBundleID)).value_or("");
}

bool AudioProcess::isPlaying() const {
    return HAL::scalar<UInt32>(id_, HAL::address(kAudioProcessPropertyIsRunningOutput)).value_or(0) != 0;
}

std::optional<std::string> AudioProcess::owningAppBundleID() const {
    return AppMatcher::owner(bundleID(), Responsibility::responsibleBundleID(pid()));
}

std::vector<AudioProcess> AudioProcess::all() {
    const auto ids = HAL::array<AudioObjectID>(
        kAudioObjectSystemObject, HAL::address(kAudioHardwarePropertyProcessObjectList), 0);
    // The braces pick the vector's range constructor, which makes one AudioProcess per id in list
    // order.
    return {ids.begin(), ids.end()};
}

std::vector<AudioProcess> AudioProcess::belonging(const std::string& appBundleID) {
    return ProcessCatalog::current()->belonging(appBundleID);
}
