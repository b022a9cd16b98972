/*
 * Keeps one immutable catalog of audio processes and rebuilds it when the hardware, the process
 * list or the workspace generation differs from what it was built from. A rebuild reuses the pid
 * and identifier of processes already known, derives owners again and indexes entries by
 * application. Callers share the result through a pointer to const, so a catalog handed out
 * earlier stays valid and unchanged after a rebuild.
 */
#include "VantrelAudio/ProcessCatalog.h"

#include <mutex>

#include "VantrelAudio/AppMatcher.h"
#include "VantrelAudio/HAL.h"
#include "VantrelAudio/Responsibility.h"
#include "platform/hal/AudioHardwareImplementation.h"
#include "platform/foundation/Workspace.h"

namespace {

struct Known {
    pid_t pid;
    std::string bundleID;
};

// What the catalog was made from: the hardware, the process list and the
// running applications.
struct Cache {
    // A weak pointer recognises the hardware without keeping it alive.
    std::weak_ptr<AudioHardwareImplementation> hardware;
    std::vector<AudioObjectID> ids;
    std::uint64_t workspaceGeneration = 0;
    std::unordered_map<AudioObjectID, Known> known;
    std::shared_ptr<const ProcessCatalog> catalog;
};

// The two owner_before tests compare ownership, not addresses, so new hardware allocated where the
// old one stood is not mistaken for it. The expired test stops an empty cache from matching a null
// pointer.
bool same(const std::weak_ptr<AudioHardwareImplementation>& a, const std::shared_ptr<AudioHardwareImplementation>& b) {
    return !a.owner_before(b) && !b.owner_before(a) && !a.expired();
}

}  // namespace

std::shared_ptr<const ProcessCatalog> ProcessCatalog::current() {
    static std::mutex mutex;
    static Cache cache;
    const auto hardware = AudioHardwareImplementation::installed();
    const auto ids = HAL::array<AudioObjectID>(kAudioObjectSystemObject,
                                               HAL::address(kAudioHardwarePropertyProcessObjectList), 0);
    // The generation is read before the owners are derived. If applications change during the
    // build, the cache holds the older number and the next call rebuilds.
    const auto generation = Workspace::shared().generation();

    std::lock_guard lock(mutex);
    const bool sameHardware = same(cache.hardware, hardware);
    if (cache.catalog && sameHardware && cache.ids == ids && cache.workspaceGeneration == generation) {
        return cache.catalog;
    }
    // Object IDs mean something only within one hardware, so the same number elsewhere may be
    // another process.
    if (!sameHardware) cache.known.clear();
    // Filling a new map lets processes that have left the list drop out when it replaces the old
    // one.
    std::unordered_map<AudioObjectID, Known> known;
    auto catalog = std::make_shared<ProcessCatalog>();
    catalog->entries_.reserve(ids.size());
    for (const auto id : ids) {
        const AudioProcess process(id);
        auto found = cache.known.find(id);
        Known facts = found != cache.known.end() ? std::move(found->second) : Known{process.pid(), process.bundleID()};
        auto owner = AppMatcher::owner(facts.bundleID, Responsibility::responsibleBundleID(facts.pid));
        const std::size_t position = catalog->entries_.size();
        if (!facts.bundleID.empty()) catalog->byApp_[facts.bundleID].push_back(position);
        // A helper at position 3 with its own identifier and a different owner is listed as 3
        // under both. When the two are equal, this test prevents a second listing.
        if (owner && *owner != facts.bundleID) catalog->byApp_[*owner].push_back(position);
        catalog->entries_.push_back({process, facts.pid, facts.bundleID, std::move(owner)});
        known.emplace(id, std::move(facts));
    }
    cache.hardware = hardware;
    cache.ids = ids;
    cache.workspaceGeneration = generation;
    cache.known = std::move(known);
    cache.catalog = catalog;
    return catalog;
}

// Positions were added in ascending order, so the result follows the process list. An empty or
// unknown identifier gives an empty result.
std::vector<AudioProcess> ProcessCatalog::belonging(const std::string& appBundleID) const {
    std::vector<AudioProcess> processes;
    if (appBundleID.empty()) return processes;
    const auto found = byApp_.find(appBundleID);
    if (found == byApp_.end()) return processes;
    processes.reserve(found->second.size());
    for (const auto position : found->second) processes.push_back(entries_[position].process);
    return processes;
}
