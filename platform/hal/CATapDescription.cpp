/*
 * Fills in the three kinds of tap description, which differ in whether `processes` is the list to
 * capture or the list to leave out, and in whether one device's stream is named.
 */
#include "platform/foundation/UUID.h"
#include "platform/hal/CoreAudioTypes.h"

CATapDescription CATapDescription::stereoMixdownOfProcesses(std::vector<AudioObjectID> processes) {
    CATapDescription tap;
    tap.uuid = UUID::make();
    tap.processes = std::move(processes);
    tap.isExclusive = false;
    tap.isMixdown = true;
    tap.isMono = false;
    return tap;
}

// With an empty list nothing is left out, so every process is captured.
CATapDescription CATapDescription::stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes) {
    CATapDescription tap;
    tap.uuid = UUID::make();
    tap.processes = std::move(processes);
    tap.isExclusive = true;
    tap.isMixdown = true;
    tap.isMono = false;
    return tap;
}

CATapDescription CATapDescription::excludingProcesses(std::vector<AudioObjectID> processes,
                                                      std::string deviceUID, UInt32 stream) {
    CATapDescription tap;
    tap.uuid = UUID::make();
    tap.processes = std::move(processes);
    tap.isExclusive = true;
    tap.isMixdown = true;
    tap.deviceUID = std::move(deviceUID);
    tap.stream = stream;
    return tap;
}
