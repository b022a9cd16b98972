/*
 * Checks how the system output is resolved into the devices that play it, and how an AirPlay
 * output is mirrored to further devices, both against simulated audio hardware. The resolving
 * tests build aggregates from property dictionaries and expect either a map from UID to device or
 * one exact error. The mirroring tests select the AirPlay device as the system output before they
 * make a mirror, because making one is refused otherwise. After a failure, a stop or a refusal
 * they count taps and listeners to show that nothing stays behind.
 */
#include <gtest/gtest.h>

#include "VantrelAudio/AirPlayMirror.h"
#include "VantrelAudio/SystemPlayback.h"
#include "tests/support/ExpectError.h"
#include "tests/support/RouteFixture.h"

namespace {

// A failed creation is recorded as a test failure without ending the test, and the caller then
// gets whatever is in id, which starts as 0. The dictionary is only needed during the call, so it
// is released before returning.
AudioObjectID makeAggregate(const PropertyList::Dictionary& description) {
    const CFDictionaryRef ref = CFCreate(PropertyList(description));
    AudioObjectID id = 0;
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(ref, &id), 0);
    CFRelease(ref);
    return id;
}

// The first member doubles as the master device, so members must not be empty: front() on an empty
// vector is undefined. The two flags are integers because that is how they go into the
// description, 1 for on and 0 for off.
PropertyList::Dictionary aggregate(const std::string& uid, std::vector<std::string> members, int stacked, int isPrivate) {
    PropertyList::Array subdevices;
    for (const auto& m : members) subdevices.push_back(PropertyList::Dictionary{{"uid", m}});
    return {{"uid", uid}, {"name", "Aggregate"}, {"master", members.front()},
            {"subdevices", subdevices}, {"stacked", stacked}, {"private", isPrivate}};
}

}  // namespace

using SystemPlaybackTest = RouteFixture;

TEST_F(SystemPlaybackTest, ResolvesAnOrdinaryDeviceToItself) {
    const auto playback = SystemPlayback::resolve(SystemOutput::current());
    EXPECT_EQ(playback.device, speakers());
    EXPECT_EQ(playback.uid, "BuiltInSpeakerDevice");
    EXPECT_EQ(playback.outputs, (std::map<std::string, AudioDevice>{{"BuiltInSpeakerDevice", speakers()}}));
}

TEST_F(SystemPlaybackTest, ResolvesAStackedAggregateToItsMembers) {
    const AudioDevice multi(makeAggregate(aggregate("app.qoval.vantrel.multi.1", {"BuiltInSpeakerDevice", "usb-dac-0001"}, 1, 0)));
    EXPECT_TRUE(SystemPlayback::isAggregate(multi));
    SystemOutput::set(multi);
    const auto playback = SystemPlayback::resolve(SystemOutput::current());
    EXPECT_EQ(playback.outputs, (std::map<std::string, AudioDevice>{{"BuiltInSpeakerDevice", speakers()},
                                                                    {"usb-dac-0001", dac()}}));
}

// Each case breaks one condition of resolving and pins the exact error. The route device is also
// unstacked, yet it is expected to give the missing-device error and not the layout error, so the
// route check has to win over the stacking check.
TEST_F(SystemPlaybackTest, RefusesWhatCannotBeFollowed) {
    const AudioDevice routeDevice(makeAggregate(aggregate("app.qoval.vantrel.route.Z", {"usb-dac-0001"}, 0, 1)));
    const AudioDevice flat(makeAggregate(aggregate("other.flat", {"usb-dac-0001"}, 0, 0)));
    // Names the route device by UID, so that one is created first. Being stacked, this aggregate
    // passes the layout check and is refused for its member instead.
    const AudioDevice nested(makeAggregate(aggregate("other.nested", {"app.qoval.vantrel.route.Z", "usb-dac-0001"}, 1, 0)));
    // Three different causes share this error: no output at all, a route device, and an ID that
    // belongs to no device.
    const auto system = VantrelAudioError::noSuchDevice("system output");
    expectError([] { SystemPlayback::resolve(std::nullopt); }, system, "none");
    expectError([&] { SystemPlayback::resolve(routeDevice); }, system, "a route device");
    expectError([&] { SystemPlayback::resolve(AudioDevice(4242)); }, system, "gone");
    expectError([&] { SystemPlayback::resolve(flat); },
                VantrelAudioError::coreAudio("follow the system aggregate's channel layout", kAudioDeviceUnsupportedFormatError),
                "not stacked");
    expectError([&] { SystemPlayback::resolve(nested); }, VantrelAudioError::noSuchDevice("active system output member"),
                "a route device inside");
    expectError([] { SystemPlayback::aggregateOutputs(true, {}, [](const AudioDevice&) { return std::string(); }); },
                VantrelAudioError::noSuchDevice("active system output members"), "no members");
    // A multi-output device listing itself, with a transport that does not
    // give it away and a UID reader that does not either.
    sim::DeviceSpec spec;
    // The second member, the DAC, is acceptable, so the refusal can only be due to this device.
    // The reader passed below returns texts such as plain-9 for ID 9, which say nothing about an
    // aggregate.
    spec.uid = "app.qoval.vantrel.multi.7";
    spec.transport = kAudioDeviceTransportTypeUSB;
    const AudioDevice self(hw().addDevice(spec));
    expectError([&] { SystemPlayback::aggregateOutputs(true, {self, dac()}, [](const AudioDevice& d) {
                    return "plain-" + std::to_string(d.id());
                }); },
                VantrelAudioError::noSuchDevice("active system output member"), "the aggregate itself");
}

using AirPlayMirrorTest = RouteFixture;

TEST_F(AirPlayMirrorTest, MirrorsTheAirPlayOutputToTheOtherMembers) {
    const auto airplay = device("5B1B6A0E-2C44-4D7A-9E55-31F0C2A8D6B7-1234-Audio");
    SystemOutput::set(airplay);
    auto mirror = AirPlayMirror::make(airplay, {airplay, speakers(), dac()});
    // An assertion that ends the test, because the at() lookups further down would throw if a
    // route were missing. The source gets no route of its own, so three devices give two routes.
    ASSERT_EQ(mirror->routes().size(), 2u);
    EXPECT_FALSE(mirror->routes().contains(airplay.id()));
    hw().runCycles(3);
    EXPECT_TRUE(playedSine(airplay, 0, 1536)) << "the receiver keeps playing";
    // The mirrors hear what the receiver played, one cycle later.
    EXPECT_TRUE(playedSineLater(dac(), 0, 1536, 512));
    EXPECT_TRUE(playedSineLater(speakers(), 1, 1536, 512));
    EXPECT_EQ(mirror->peaks().size(), 2u);

    // Both routes are fetched before the update so that the dropped one can still be asked whether
    // it runs, and the kept one can be compared by identity. An equal handle means that the
    // speakers' route was left alone and not rebuilt.
    const auto speakersRoute = mirror->routes().at(speakers().id());
    const auto dacRoute = mirror->routes().at(dac().id());
    mirror->update({airplay, speakers()});
    EXPECT_FALSE(dacRoute->isRunning());
    EXPECT_EQ(mirror->routes().at(speakers().id()), speakersRoute);
    EXPECT_TRUE(speakersRoute->isRunning());
}

TEST_F(AirPlayMirrorTest, StopsAndReportsOnceWhenTheSystemOutputMovesAway) {
    const auto airplay = device("5B1B6A0E-2C44-4D7A-9E55-31F0C2A8D6B7-1234-Audio");
    SystemOutput::set(airplay);
    auto mirror = AirPlayMirror::make(airplay, {airplay, dac()});
    std::vector<VantrelAudioError> reported;
    mirror->onFailure = [&](const VantrelAudioError& e) { reported.push_back(e); };
    SystemOutput::set(speakers());
    // The failure is looked for only after the pending work has run. Comparing the whole vector
    // then proves exactly one report.
    mac.time().runUntilIdle();
    EXPECT_EQ(reported, std::vector<VantrelAudioError>{VantrelAudioError::selectAirPlayOutput()});
    EXPECT_TRUE(mirror->routes().empty());
    EXPECT_TRUE(hw().tapIDs().empty());
    EXPECT_EQ(hw().listenerCount(), 0);

    // Even with the AirPlay device the system output again, a failed mirror
    // stays failed: nothing would watch the output for its new routes.
    SystemOutput::set(airplay);
    expectError([&] { mirror->update({airplay, dac(), speakers()}); }, VantrelAudioError::selectAirPlayOutput(),
                "update after failing");
    EXPECT_TRUE(mirror->routes().empty());
    EXPECT_TRUE(hw().tapIDs().empty());
    // The refused update throws to its caller and does not go through onFailure a second time.
    EXPECT_EQ(reported.size(), 1u);
}

TEST_F(AirPlayMirrorTest, StoppedMirrorIsNeverRevived) {
    const auto airplay = device("5B1B6A0E-2C44-4D7A-9E55-31F0C2A8D6B7-1234-Audio");
    SystemOutput::set(airplay);
    auto mirror = AirPlayMirror::make(airplay, {airplay, dac()});
    mirror->stop();
    // A second stop has to be harmless, since nothing is left to tear down.
    mirror->stop();
    expectError([&] { mirror->update({airplay, dac(), speakers()}); }, VantrelAudioError::selectAirPlayOutput(),
                "update after stop");
    EXPECT_TRUE(mirror->routes().empty());
    EXPECT_TRUE(hw().tapIDs().empty());
    EXPECT_TRUE(hw().aggregateIDs().empty());
    EXPECT_EQ(hw().listenerCount(), 0);
}

// The AirPlay device exists here but is not selected, so making the mirror throws. The counts show
// that the check leaves no tap, aggregate or listener behind.
TEST_F(AirPlayMirrorTest, RefusesASourceThatIsNotTheSystemOutput) {
    const auto airplay = device("5B1B6A0E-2C44-4D7A-9E55-31F0C2A8D6B7-1234-Audio");
    expectError([&] { AirPlayMirror::make(airplay, {airplay, dac()}); }, VantrelAudioError::selectAirPlayOutput(),
                "not the system output");
    EXPECT_TRUE(hw().tapIDs().empty());
    EXPECT_TRUE(hw().aggregateIDs().empty());
    EXPECT_EQ(hw().listenerCount(), 0);
}
