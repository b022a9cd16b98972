#pragma once
// The standard world with its music player playing a sine (and everything
// else silent), a fresh home folder, and helpers to look at what devices
// played.

#include <gtest/gtest.h>

#include "VantrelAudio/AudioDevice.h"
#include "tests/support/SimulatedMac.h"
#include "tests/support/TemporaryHome.h"

class RouteFixture : public ::testing::Test {
protected:
    /// The standard world with every device at the processes' 48 kHz and 512
    /// frames: what a route plays then reaches each device sample for
    /// sample, with nothing converted. Tests of other rates pass their own.
    static sim::World sameRateWorld() {
        auto world = sim::World::standard();
        for (auto& device : world.devices) {
            device.sampleRate = sim::kProcessSampleRate;
            device.bufferFrameSize = 512;
        }
        return world;
    }

    explicit RouteFixture(const sim::World& world = sameRateWorld()) : mac(world) {
        for (const auto id : hw().processIDs()) hw().setProcessSignal(id, sim::Signal::silence());
        music = *hw().processWithPID(501);
        hw().setProcessSignal(music, sine);
    }

    sim::SimulatedAudioHardware& hw() { return mac.hardware(); }
    AudioDevice device(const std::string& uid) { return AudioDevice(*hw().deviceWithUID(uid)); }
    AudioDevice speakers() { return device("BuiltInSpeakerDevice"); }
    AudioDevice dac() { return device("usb-dac-0001"); }
    AudioDevice headphones() { return device("bt-headphones-0002"); }

    /// Whether `device` played the sine on `channel` sample for sample over
    /// the first `frames` frames, each multiplied by `gain(frame)`.
    template <class Gain>
    ::testing::AssertionResult playedSine(const AudioDevice& d, UInt32 channel, std::size_t frames, Gain gain) {
        const auto played = hw().played(d.id(), channel);
        if (played.size() < frames) {
            return ::testing::AssertionFailure() << "only " << played.size() << " frames recorded";
        }
        for (std::size_t j = 0; j < frames; ++j) {
            const float expected = sine.sampleAt(j, static_cast<int>(channel)) * gain(j);
            if (played[j] != expected) {
                return ::testing::AssertionFailure()
                       << "frame " << j << ": played " << played[j] << ", expected " << expected;
            }
        }
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult playedSine(const AudioDevice& d, UInt32 channel, std::size_t frames) {
        return playedSine(d, channel, frames, [](std::size_t) { return 1.0F; });
    }
    /// Whether `device` played silence for `delay` frames and then the sine
    /// from its start, up to frame `frames`.
    ::testing::AssertionResult playedSineLater(const AudioDevice& d, UInt32 channel, std::size_t frames,
                                               std::size_t delay) {
        const auto played = hw().played(d.id(), channel);
        if (played.size() < frames) return ::testing::AssertionFailure() << "only " << played.size() << " frames recorded";
        for (std::size_t j = 0; j < frames; ++j) {
            const float expected = j < delay ? 0.0F : sine.sampleAt(j - delay, static_cast<int>(channel));
            if (played[j] != expected) {
                return ::testing::AssertionFailure()
                       << "frame " << j << ": played " << played[j] << ", expected " << expected;
            }
        }
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult silent(const AudioDevice& d, UInt32 channel) {
        const auto played = hw().played(d.id(), channel);
        if (played.empty()) return ::testing::AssertionFailure() << "nothing recorded";
        for (std::size_t j = 0; j < played.size(); ++j) {
            if (played[j] != 0.0F) return ::testing::AssertionFailure() << "frame " << j << " is " << played[j];
        }
        return ::testing::AssertionSuccess();
    }

    TemporaryHome home;
    SimulatedMac mac;
    sim::Signal sine = sim::Signal::sine(440, 0.5F);
    AudioObjectID music = 0;
};
