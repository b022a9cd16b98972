/*
 * Checks how VolumeWatch keeps its listeners in step with the device list handed to update(): it
 * subscribes to newcomers, cancels for devices that left or changed UID, and silences outdated
 * handlers. The fixture injects the UID lookup and the subscription, and its tests compare the
 * recorded order of events, clearing the record to isolate the next update. The last test passes
 * neither and counts listeners on the simulated hardware instead.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "application/systemoutput/VolumeWatch.h"
#include "tests/support/SimulatedMac.h"

namespace {

// Devices whose UIDs and listeners the test controls. Each subscription
// hands out `listeners[id]` cancellations (2 unless set), and what happens
// is written to `events` in order.
class Watch : public ::testing::Test {
protected:
    std::unique_ptr<VolumeWatch> make() {
        return std::make_unique<VolumeWatch>(
            [this](const AudioDevice& device) { changed.push_back(device.id()); },
            [this](const AudioDevice& device) { return uids[device.id()]; },
            [this](const AudioDevice& device, std::function<void()> handler) {
                const auto id = device.id();
                // The tag keeps the UID as it was at subscription: after uids[2] turns from dac to
                // usb-hub, the old cancellations still record "cancel 2 dac".
                const std::string tag = std::to_string(id) + " " + uids[id];
                events.push_back("subscribe " + tag);
                // Replaces the handler of an earlier subscription and stays after the device has
                // left, so a test copies a handler first if it wants to fire it after a
                // resubscription.
                handlers[id] = handler;
                std::vector<VolumeWatch::Cancellation> cancellations;
                // contains() comes first because operator[] would insert 0 for an id never set,
                // and 0 means a device without listeners.
                const int count = listeners.contains(id) ? listeners[id] : 2;
                for (int i = 0; i < count; ++i) {
                    cancellations.emplace_back([this, tag] { events.push_back("cancel " + tag); });
                }
                return cancellations;
            });
    }
    static std::vector<AudioDevice> devices(std::initializer_list<AudioObjectID> ids) {
        std::vector<AudioDevice> list;
        for (const auto id : ids) list.emplace_back(id);
        return list;
    }
    using Events = std::vector<std::string>;

    std::map<AudioObjectID, std::string> uids{{1, "speakers"}, {2, "dac"}, {3, "headphones"}};
    std::map<AudioObjectID, int> listeners;
    std::map<AudioObjectID, std::function<void()>> handlers;
    Events events;
    std::vector<AudioObjectID> changed;
};

}  // namespace

TEST_F(Watch, ListensOncePerDevice) {
    auto watch = make();
    watch->update(devices({1, 2}));
    watch->update(devices({2, 1}));
    watch->update(devices({1, 2}));
    EXPECT_EQ(events, (Events{"subscribe 1 speakers", "subscribe 2 dac"}));
    EXPECT_EQ(watch->entries().size(), 2U);
}

TEST_F(Watch, EndsTheListenersOfADeviceThatLeft) {
    auto watch = make();
    watch->update(devices({1, 2, 3}));
    events.clear();
    watch->update(devices({1, 3}));
    EXPECT_EQ(events, (Events{"cancel 2 dac", "cancel 2 dac"}));
    EXPECT_FALSE(watch->entries().contains(2));

    events.clear();
    watch->update(devices({1, 2, 3}));
    EXPECT_EQ(events, (Events{"subscribe 2 dac"})) << "a device that comes back is listened to again";
}

TEST_F(Watch, ListensAgainWhenADeviceIdComesBackUnderAnotherUID) {
    auto watch = make();
    watch->update(devices({1, 2}));
    events.clear();
    uids[2] = "usb-hub";
    watch->update(devices({1, 2}));
    // The old listeners end before the new ones begin.
    EXPECT_EQ(events, (Events{"cancel 2 dac", "cancel 2 dac", "subscribe 2 usb-hub"}));
    EXPECT_EQ(watch->entries().at(2)->uid, "usb-hub");
}

TEST_F(Watch, TriesAgainForADeviceWithoutListeners) {
    // With no cancellations handed back, device 3 does not count as listened to, so the second
    // update subscribes again; device 1 got its two and is left alone.
    listeners[3] = 0;
    auto watch = make();
    watch->update(devices({1, 3}));
    watch->update(devices({1, 3}));
    EXPECT_EQ(events, (Events{"subscribe 1 speakers", "subscribe 3 headphones", "subscribe 3 headphones"}));
}

TEST_F(Watch, ReportsChangesOnlyWhileTheDeviceIsWatched) {
    auto watch = make();
    watch->update(devices({1, 2}));
    const auto first = handlers[2];
    first();
    handlers[1]();
    EXPECT_EQ(changed, (std::vector<AudioObjectID>{2, 1}));

    // A notification already on its way when the device's listeners ended.
    uids[2] = "usb-hub";
    watch->update(devices({1, 2}));
    first();
    handlers[2]();
    watch->update(devices({1}));
    // The update dropped device 2, but the fixture still holds its usb-hub handler. Of the five
    // handler calls in this test three report: 2 and 1 at first, then 2 under usb-hub.
    const auto second = handlers[2];
    second();
    EXPECT_EQ(changed, (std::vector<AudioObjectID>{2, 1, 2})) << "only the handler of the live entry reports";
}

TEST_F(Watch, EndsEveryListenerWithIt) {
    auto watch = make();
    watch->update(devices({1, 2}));
    events.clear();
    // Copied so that it can fire after the watch is destroyed, when it must report nothing. The
    // four events are two cancellations for each of two devices.
    const auto handler = handlers[1];
    watch.reset();
    EXPECT_EQ(events.size(), 4U);
    handler();
    EXPECT_TRUE(changed.empty());
}

TEST(VolumeWatch, FollowsTheVolumeListenersOfTheAudioSystem) {
    SimulatedMac mac(sim::World::standard());
    auto& hw = mac.hardware();
    const AudioDevice speakers(*hw.deviceWithUID("BuiltInSpeakerDevice"));
    const AudioDevice dac(*hw.deviceWithUID("usb-dac-0001"));
    // The simulated system may hold listeners of its own, so the final count is compared with this
    // baseline, not with 0.
    const int before = hw.listenerCount();
    std::vector<AudioDevice> changed;
    VolumeWatch watch([&](const AudioDevice& device) { changed.push_back(device); });

    watch.update({speakers, dac});
    // The speakers: mute and the volumes of channels 1 and 2; the DAC: mute
    // and its main volume.
    EXPECT_EQ(hw.listenerCount(speakers.id()), 3);
    EXPECT_EQ(hw.listenerCount(dac.id()), 2);

    hw.setVolume(dac.id(), 0, 0.25F);
    mac.time().runUntilIdle();
    EXPECT_EQ(changed, std::vector<AudioDevice>{dac});

    watch.update({speakers});
    EXPECT_EQ(hw.listenerCount(dac.id()), 0);
    watch.update({});
    EXPECT_EQ(hw.listenerCount(), before);
}
