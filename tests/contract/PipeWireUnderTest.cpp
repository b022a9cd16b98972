// PipeWire under the contract tests, on the test bed the run was started
// in (tests/pipewire/testbed.sh): devices are null sinks and players are
// streams, each made by a client process of its own, so that unplugging or
// stopping is that process ending, as it is for a real card or application.
// PipeWire runs in real time: eventually() polls until a deadline.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "platform/hal/AudioHardwareImplementation.h"
#include "platform/pipewire/PipeWireAudioHardware.h"
#include "tests/contract/AudioSystemUnderTest.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/VirtualTime.h"

namespace {

// Generous: the machines that run the tests may be busy.
constexpr auto kDeadline = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

class ClientProcess final : public AudioSystemUnderTest::Player {
public:
    explicit ClientProcess(const std::vector<std::string>& arguments)
        : child_(std::make_unique<ChildProcess>(VANTREL_PIPEWIRE_TEST_CLIENT, arguments)) {
        if (!child_->waitForLine("ready", std::chrono::seconds(kDeadline))) {
            ADD_FAILURE() << "the PipeWire test client did not start: " << testing::PrintToString(child_->lines());
        }
    }
    ~ClientProcess() override {
        child_->signal(SIGTERM);
        child_->wait();
    }
    pid_t pid() const override { return child_->pid(); }
    void toggleStream() override {
        open_ = !open_;
        child_->signal(SIGUSR1);
        if (!child_->waitForLine(open_ ? "ready" : "closed", std::chrono::seconds(kDeadline))) {
            ADD_FAILURE() << "the PipeWire test client did not " << (open_ ? "open" : "close") << " its stream";
        }
    }

private:
    std::unique_ptr<ChildProcess> child_;
    bool open_ = true;
};

// The properties that make a null sink look like a card of `transport`.
std::vector<std::string> looksLike(UInt32 transport) {
    switch (transport) {
        case kAudioDeviceTransportTypeBluetooth:
            return {"device.api=bluez5", "device.bus=bluetooth"};
        case kAudioDeviceTransportTypeUSB:
            return {"device.api=alsa", "device.bus=usb"};
        case kAudioDeviceTransportTypeHDMI:
            return {"device.api=alsa", "device.bus=pci", "device.profile.name=hdmi-stereo"};
        default:
            return {"node.virtual=true"};
    }
}

class PipeWireUnderTest final : public AudioSystemUnderTest {
public:
    PipeWireUnderTest() {
        try {
            hardware_ = pipewire::PipeWireAudioHardware::connect();
        } catch (const pipewire::PipeWireError& e) {
            ADD_FAILURE() << e.what() << " (run these tests through tests/pipewire/testbed.sh run)";
        }
        previous_ = AudioHardwareImplementation::install(hardware_);
    }
    ~PipeWireUnderTest() override {
        AudioHardwareImplementation::install(previous_);
        time_.runUntilIdle();
    }

    std::unique_ptr<Thing> plugDevice(const std::string& uid, const std::string& name, UInt32 transport) override {
        std::vector<std::string> arguments{"sink", uid, name};
        for (auto& property : looksLike(transport)) arguments.push_back(std::move(property));
        return std::make_unique<ClientProcess>(arguments);
    }

    std::unique_ptr<Player> startPlayer(const std::string& applicationID) override {
        return std::make_unique<ClientProcess>(std::vector<std::string>{"play", applicationID});
    }

    bool eventually(const std::function<bool()>& condition) override {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (true) {
            time_.runUntilIdle();
            if (condition()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(kPollInterval);
        }
    }

private:
    VirtualTime time_;
    std::shared_ptr<pipewire::PipeWireAudioHardware> hardware_;
    std::shared_ptr<AudioHardwareImplementation> previous_;
};

}  // namespace

AudioSystemMaker pipeWireTestBed() {
    return {"PipeWireTestBed", [] { return std::make_unique<PipeWireUnderTest>(); }};
}
