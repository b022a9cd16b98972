/*
 * Checks the symbol that an output row shows for its connection, and how a list of rows is sorted
 * by name. The rows are built directly from plain values. The sorting tests go through
 * sortedByName, which returns a new list, and look at whole rows as well as names.
 */
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <string>
#include <vector>

#include "application/systemoutput/OutputRow.h"

namespace {

using Transport = AudioDevice::Transport;

// The UID is derived from the name, so two rows of the same name differ only in device ID and
// volume.
OutputRow row(const std::string& name, AudioObjectID id = 1, std::optional<float> volume = std::nullopt) {
    return OutputRow("uid-" + name, AudioDevice(id), name, Transport::usb, volume);
}

std::vector<std::string> names(const std::vector<OutputRow>& rows) {
    std::vector<std::string> result;
    for (const auto& r : rows) result.push_back(r.name());
    return result;
}

}  // namespace

TEST(OutputRow, ShowsASymbolForTheConnection) {
    struct Case {
        Transport transport;
        std::string name;
        std::string symbol;
    };
    // Both Bluetooth transports look for "airpods" in the name without regard to case, so "KITCHEN
    // AIRPODS MAX" matches. For other transports the name does not matter: "AirPods Adapter" on
    // USB keeps the plain speaker.
    const std::vector<Case> cases{
        {Transport::builtIn, "MacBook Pro Speakers", "laptopcomputer"},
        {Transport::bluetooth, "Living Room AirPods", "airpodspro"},
        {Transport::bluetooth, "Studio Headphones", "speaker.wave.2"},
        {Transport::bluetoothLE, "my airpods pro", "airpodspro"},
        {Transport::bluetoothLE, "Travel Speaker", "speaker.wave.2"},
        {Transport::bluetooth, "KITCHEN AIRPODS MAX", "airpodspro"},
        {Transport::usb, "AirPods Adapter", "speaker.wave.2"},
        {Transport::hdmi, "HDMI Display", "display"},
        {Transport::displayPort, "Studio Display", "display"},
        {Transport::airPlay, "Living Room", "airplayaudio"},
        {Transport::aggregate, "Multi-Output", "waveform"},
        {Transport::virtualDevice, "Virtual Loopback", "waveform"},
        {Transport::usb, "USB Audio DAC", "speaker.wave.2"},
        {Transport::other, "Thunderbolt Dock", "speaker.wave.2"},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(AudioDevice::rawValue(c.transport)) + " \"" + c.name + "\"";
        EXPECT_EQ(OutputRow("uid", AudioDevice(1), c.name, c.transport, 0.5F).symbol(), c.symbol) << what;
    }
}

TEST(OutputRow, SortsByNameWithNumbersByValue) {
    // Must start as success, because ICU functions do nothing when they are handed a failed
    // status.
    UErrorCode status = U_ZERO_ERROR;
    // A copy, since the default is about to be replaced. The sort order depends on the locale, so
    // the test fixes one.
    const icu::Locale saved = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    const auto sorted = OutputRow::sortedByName(
        {row("Speaker 10", 1, 0.1F), row("speaker 2", 2, 0.2F), row("Speaker 9", 3), row("Desk", 4, 0.4F)});
    // The default locale is shared by the whole process, so it is put back before later tests run.
    icu::Locale::setDefault(saved, status);

    // Digits compare as numbers, 2 < 9 < 10, where a comparison by character would put "Speaker
    // 10" before "Speaker 9". Case does not separate "speaker 2" from the others.
    EXPECT_EQ(names(sorted), (std::vector<std::string>{"Desk", "speaker 2", "Speaker 9", "Speaker 10"}));
    // Whole rows move, not just their names.
    EXPECT_EQ(sorted[0], row("Desk", 4, 0.4F));
    EXPECT_EQ(sorted[3], row("Speaker 10", 1, 0.1F));
    EXPECT_EQ(sorted[2].volume(), std::nullopt);
}

TEST(OutputRow, KeepsRowsOfTheSameNameInListOrder) {
    // The equal names carry IDs 7 and 5, in falling order, so a sort that broke ties by ID would
    // be noticed.
    const auto sorted = OutputRow::sortedByName({row("Speakers", 7), row("AirPlay", 8), row("Speakers", 5)});
    ASSERT_EQ(sorted.size(), 3U);
    EXPECT_EQ(sorted[1].device(), AudioDevice(7));
    EXPECT_EQ(sorted[2].device(), AudioDevice(5));
}
