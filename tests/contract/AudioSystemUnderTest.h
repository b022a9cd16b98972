#pragma once
// An implementation of the audio hardware contract with the means to change
// its world from outside, as a user and applications would: plug and unplug
// output devices, start and stop players. The contract tests run once on
// each implementation.
//
// Both start with two output devices, "testbed_speakers" (Test Speakers, the
// default output) and "testbed_headphones" (Test Headphones), virtual, two
// channels at 48 kHz, at full volume and not muted. The test's thread is
// the main thread; listener blocks given the main queue run when
// eventually() polls.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/hal/CoreAudioTypes.h"

class AudioSystemUnderTest {
public:
    /// Something plugged in or started; destroying it unplugs or stops it.
    class Thing {
    public:
        virtual ~Thing() = default;
    };
    class Player : public Thing {
    public:
        virtual pid_t pid() const = 0;
        /// Closes the player's stream, or opens a new one when it has none,
        /// as an app does between two sounds.
        virtual void toggleStream() = 0;
    };

    virtual ~AudioSystemUnderTest() = default;

    /// Plugs in an output device with that UID and name, of `transport`.
    virtual std::unique_ptr<Thing> plugDevice(const std::string& uid, const std::string& name,
                                              UInt32 transport) = 0;
    /// Starts an application, identified by `applicationID`, that plays.
    virtual std::unique_ptr<Player> startPlayer(const std::string& applicationID) = 0;
    /// Serves the main queue, and lets audio play, until `condition` holds
    /// or the system cannot change any more without outside help (the
    /// simulated Mac after some IO cycles in virtual time, PipeWire after a
    /// deadline); whether it holds.
    virtual bool eventually(const std::function<bool()>& condition) = 0;
    /// Lets audio play for some cycles (in virtual time on the simulated
    /// Mac, in real time on PipeWire) with nothing to wait for.
    virtual void letPlay() = 0;
    /// What the program's taps, aggregates and IO left in the audio system,
    /// one line each; empty when nothing.
    virtual std::vector<std::string> leftovers() = 0;
};

/// What the parameterised suite is made with.
struct AudioSystemMaker {
    const char* name;
    std::function<std::unique_ptr<AudioSystemUnderTest>()> make;
};

inline void PrintTo(const AudioSystemMaker& maker, std::ostream* out) { *out << maker.name; }
