#pragma once
// ProcessCatalog: the audio processes with what routing asks of each — its
// pid, identifier and owning application — read once for every change of
// the process list and shared by everyone who asks until the next change.
// A pass that starts a route for every application, and every route
// following its application's processes, then cost one read of the list
// each instead of a scan of every process each.
//
// A process object's pid and identifier never change, so only processes not
// seen before are read in full; owners are derived again when the running
// applications change. The catalog of another audio hardware is never
// reused. Any thread except the real-time IO thread.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "VantrelAudio/AudioProcess.h"

class ProcessCatalog {
public:
    struct Entry {
        AudioProcess process;
        pid_t pid;
        std::string bundleID;
        std::optional<std::string> owner;
    };

    /// The catalog of the process list as it is now.
    static std::shared_ptr<const ProcessCatalog> current();

    /// Every process, in the audio system's order.
    const std::vector<Entry>& entries() const { return entries_; }
    /// The processes of `appBundleID`, in the audio system's order.
    std::vector<AudioProcess> belonging(const std::string& appBundleID) const;

private:
    std::vector<Entry> entries_;
    /// App → positions in entries_ of its processes (its own identifier or
    /// owned by it).
    std::unordered_map<std::string, std::vector<std::size_t>> byApp_;
};
