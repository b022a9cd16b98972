/*
 * Reconciles a map of entries, keyed by audio object id, with the device list given to update(),
 * so calling it again with the same devices leaves working listeners alone. The map holds the
 * lasting reference to each entry, so erasing one runs the cancellations.
 */
#include "application/systemoutput/VolumeWatch.h"

#include <set>
#include <utility>

#include "VantrelAudio/HALListener.h"

VolumeWatch::Entry::~Entry() {
    for (const auto& cancel : cancellations) cancel();
}

VolumeWatch::VolumeWatch(std::function<void(const AudioDevice&)> changed, UIDReader uid, Subscribe subscribe)
    : uid_(std::move(uid)), subscribe_(std::move(subscribe)), changed_(std::move(changed)) {}

VolumeWatch::UIDReader VolumeWatch::defaultUID() {
    return [](const AudioDevice& device) { return device.uid(); };
}

VolumeWatch::Subscribe VolumeWatch::defaultSubscribe() {
    return [](const AudioDevice& device, std::function<void()> handler) {
        std::vector<Cancellation> cancellations;
        for (auto& listener : HALListener::volume(device, std::move(handler))) {
            cancellations.emplace_back([listener] { listener->cancel(); });
        }
        return cancellations;
    };
}

void VolumeWatch::update(const std::vector<AudioDevice>& devices) {
    std::set<AudioObjectID> listed;
    for (const auto& device : devices) listed.insert(device.id());
    // An empty `devices` clears the map, which is how the controls stop watching when the rows are
    // hidden.
    std::erase_if(entries_, [&](const auto& entry) { return !listed.contains(entry.first); });

    for (const auto& device : devices) {
        const std::string uid = uid_(device);
        const auto found = entries_.find(device.id());
        // Id 7 kept under UID "a" but now reading "b" is rebuilt; an entry without cancellations
        // is retried on each update.
        if (found != entries_.end() && found->second->uid == uid && !found->second->cancellations.empty()) continue;
        // The old listeners end before the new ones begin.
        if (found != entries_.end()) entries_.erase(found);
        auto entry = std::make_shared<Entry>(uid);
        entries_.emplace(device.id(), entry);
        // A notification already queued when the entry goes must not reach
        // a row any more.
        std::weak_ptr<Entry> weak = entry;
        // A strong pointer here would let the handler keep its own entry alive.
        entry->cancellations = subscribe_(device, [changed = changed_, weak, device] {
            if (weak.lock()) changed(device);
        });
    }
}
