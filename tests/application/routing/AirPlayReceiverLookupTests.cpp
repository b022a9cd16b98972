/*
 * Checks how AirPlay receivers are recognised from system log lines. event() turns a line into a
 * selection, activation or completion, identities() pairs an activated session UID with the
 * receiver selected for it, and receiverName() extracts a receiver's name. A lookup object reads
 * the log for UIDs that still need it, in widening windows with waits between attempts, and keeps
 * tables of receivers and names. The first tests call the static functions with hand-made input;
 * those on LookupReads fill a shared OSLogStore with lines dated by the run loop's clock, and have
 * to leave it empty and available.
 */
#include <gtest/gtest.h>

#include <optional>

#include "application/routing/AirPlayReceiverLookup.h"
#include "platform/foundation/OSLogStore.h"
#include "tests/support/VirtualTime.h"

namespace {

using Lookup = AirPlayReceiverLookup;
using Event = Lookup::Event;
using namespace std::chrono_literals;

const std::string R1 = "6F1E5B2A-3C4D-4E5F-8A9B-0C1D2E3F4A5B";
const std::string R2 = "11111111-2222-4333-8444-555555555555";
// U1 and U2 share their UUID and differ only in the number after it, so the whole string has to
// serve as the key.
const std::string U1 = "A1B2C3D4-E5F6-4788-99AA-BBCCDDEEFF00-1234-Audio";
const std::string U2 = "A1B2C3D4-E5F6-4788-99AA-BBCCDDEEFF00-5678-Audio";

// Each helper fills just the field its kind uses: a selection carries a receiver, an activation a
// session UID, a completion neither.
Event selection(const std::string& r) { return {Event::Kind::selection, r, {}}; }
Event activation(const std::string& u) { return {Event::Kind::activation, {}, u}; }
Event completion() { return {Event::Kind::completion, {}, {}}; }

// Counts from the clock's epoch, so the cases can use small numbers. The cast takes fractional
// seconds such as 10.3 to the clock's own duration.
Lookup::Date at(double seconds) {
    return Lookup::Date{} + std::chrono::duration_cast<Lookup::Date::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// A session UID is a UUID in either letter case, a hyphen, one or more decimal digits and the
// exact ending "-Audio". The rejected strings have a letter in the number, a lower-case ending, no
// number, text after the ending, UUID characters that are not hexadecimal, or no UUID at all.
TEST(AirPlayReceiverLookup, SessionUIDs) {
    const std::vector<std::pair<std::string, bool>> cases{
        {U1, true},
        {"a1b2c3d4-e5f6-4788-99aa-bbccddeeff00-7-Audio", true},
        {"A1B2C3D4-E5F6-4788-99AA-BBCCDDEEFF00-12a4-Audio", false},
        {"A1B2C3D4-E5F6-4788-99AA-BBCCDDEEFF00-1234-audio", false},
        {"A1B2C3D4-E5F6-4788-99AA-BBCCDDEEFF00--Audio", false},
        {"A1B2C3D4-E5F6-4788-99AA-BBCCDDEEFF00-1234-Audio-2", false},
        {"A1B2C3D4-E5F6-4788-99AA-BBCCDDEEFFXX-1234-Audio", false},
        {"usb-dac-0001", false},
    };
    for (const auto& [uid, expected] : cases) EXPECT_EQ(Lookup::isSessionUID(uid), expected) << uid;
}

// The process name counts as much as the text: the completion line gives an event from
// ControlCenter and none from Finder. An activation counts only if its device is a session UID, so
// the USB device gives none.
TEST(AirPlayReceiverLookup, ClassifiesLogEntries) {
    EXPECT_EQ(Lookup::event("ControlCenter", "AVAudioController set output completed"), completion());
    EXPECT_EQ(Lookup::event("ControlCenter", "AVAudioController set output device: Speakers -> " + R1), selection(R1));
    // A receiver that is no UUID still gives a selection, with the receiver left empty, so the
    // switch itself is not lost.
    EXPECT_EQ(Lookup::event("ControlCenter", "AVAudioController set output device: x -> not-a-uuid"),
              (Event{Event::Kind::selection, std::nullopt, {}}));
    EXPECT_EQ(Lookup::event("coreaudiod", "HALS_Device::Activate: activating device 93 " + U1 + " Transport Type: airp"),
              activation(U1));
    EXPECT_FALSE(Lookup::event("coreaudiod", "HALS_Device::Activate: activating device 93 usb-dac Transport Type: usb"));
    EXPECT_FALSE(Lookup::event("Finder", "AVAudioController set output completed"));
}

TEST(AirPlayReceiverLookup, ReceiverNames) {
    // The line holds one UUID after the name and another as the id; taking them separately lets a
    // test make them differ.
    const auto line = [](const std::string& name, const std::string& uuid, const std::string& id) {
        return "AVAudioController: merging output device: " + name + ": " + uuid + ", id: " + id + ", features: 3";
    };
    EXPECT_FALSE(Lookup::receiverName(line("Kitchen", R2, R1))) << "the two UUIDs must agree";
    EXPECT_FALSE(Lookup::receiverName("merging output device: Kitchen"));

    struct Case {
        const char* name;
        std::string written;
        std::optional<std::string> expected;
    };
    // White space is trimmed from both ends by its Unicode meaning, and the check for "<private>"
    // comes after trimming, as the padded case shows. A \xC3 opens a two-byte UTF-8 sequence that
    // the letter B cannot continue, and it has to pass through unchanged. Its literal is split
    // because B, a and d are hexadecimal digits and would otherwise join the escape. A name with
    // nothing left after trimming counts as none.
    const std::vector<Case> cases{
        {"ASCII spaces", "  Living Room  ", "Living Room"},
        {"tabs and line feeds", "\t\r\nDen\n\t", "Den"},
        {"no-break and em spaces", "\u00A0Kitchen\u2003", "Kitchen"},
        {"ideographic space, line separator", "\u3000Living Room\u2028", "Living Room"},
        {"NEL, paragraph separator, narrow spaces", "\u0085\u202F\u205FAttic\u2029\u1680", "Attic"},
        {"vertical tab and form feed", "\vStudio\f", "Studio"},
        {"white space inside is kept", "\u2003Salle\u00A0à\u3000manger\u2028", "Salle\u00A0à\u3000manger"},
        {"letters beyond ASCII at the ends", "\u00A0Café Ölfen\u00A0", "Café Ölfen"},
        {"zero-width space is not white space", "\u200BStudio\u200B", "\u200BStudio\u200B"},
        {"a malformed byte is kept", "\u00A0\xC3" "Bad\u00A0", "\xC3" "Bad"},
        {"only white space", "\u00A0\u2003\u3000\u2028\u0085\t\n", std::nullopt},
        {"redacted", "<private>", std::nullopt},
        {"redacted, padded", "\u00A0<private>\u2028", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = Lookup::receiverName(line(c.written, R1, R1));
        if (!c.expected) {
            EXPECT_FALSE(found) << c.name;
        } else {
            // The UUID comes back together with the name, since the table of names is keyed by
            // receiver.
            EXPECT_EQ(found, std::make_pair(R1, *c.expected)) << c.name;
        }
    }
}

TEST(AirPlayReceiverLookup, PairsASessionWithTheSelectionItCompletes) {
    struct Case {
        const char* name;
        std::vector<std::pair<Lookup::Date, Event>> events;
        // The date at which the pairing is judged; a completion younger than 0.5 s by then is not
        // used yet.
        double end;
        std::map<std::string, std::string> expected;
    };
    // In "too recent" the completion at 10.5 is only 0.2 s old at 10.7. An activation may still
    // follow its completion, as the one at 10.8 does, so an early verdict could miss it. Two
    // activations for one selection leave open which belongs to it. In the overlapping case R2 is
    // selected at 5 while R1 has no completion yet, so the activation at 5.2 fits either. An
    // unfinished selection at 0 no longer disturbs one made 130 s later. A UID paired first with
    // R1 and then with R2 keeps neither.
    const std::vector<Case> cases{
        {"paired", {{at(10.0), selection(R1)}, {at(10.3), activation(U1)}, {at(10.5), completion()}}, 20, {{U1, R1}}},
        {"too recent", {{at(10.0), selection(R1)}, {at(10.3), activation(U1)}, {at(10.5), completion()}}, 10.7, {}},
        {"activation after completion",
         {{at(10.0), selection(R1)}, {at(10.5), completion()}, {at(10.8), activation(U1)}}, 20, {{U1, R1}}},
        {"two activations",
         {{at(10.0), selection(R1)}, {at(10.2), activation(U1)}, {at(10.3), activation(U2)}, {at(10.5), completion()}},
         20, {}},
        {"overlapping selections",
         {{at(0), selection(R1)}, {at(5), selection(R2)}, {at(5.2), activation(U1)}, {at(5.4), completion()},
          {at(5.5), completion()}},
         20, {}},
        {"fresh after 120 s",
         {{at(0), selection(R2)}, {at(130), selection(R1)}, {at(130.2), activation(U1)}, {at(130.4), completion()}},
         200, {{U1, R1}}},
        {"paired twice differently",
         {{at(0), selection(R1)}, {at(0.2), activation(U1)}, {at(0.4), completion()},
          {at(10), selection(R2)}, {at(10.2), activation(U1)}, {at(10.4), completion()}},
         20, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Lookup::identities(c.events, at(c.end)), c.expected) << c.name;
}

// The placeholders are filled by position, five for the first process and three for the second, so
// format and arguments can change only together. "AVAudioController set output" begins both the
// selection and the completion lines, while "-Audio Transport Type:" keeps out devices such as the
// USB one above.
TEST(AirPlayReceiverLookup, QueryHasTheExactPredicate) {
    EXPECT_EQ(Lookup::predicateFormat(),
              "(process == %@ AND subsystem == %@ AND category == %@ AND\n"
              "    (composedMessage BEGINSWITH %@ OR composedMessage CONTAINS %@)) OR\n"
              "(process == %@ AND composedMessage CONTAINS %@ AND composedMessage CONTAINS %@)");
    EXPECT_EQ(Lookup::predicateArguments(),
              (std::vector<std::string>{"ControlCenter", "com.apple.controlcenter", "sound",
                                        "AVAudioController set output", ": merging output device: ", "coreaudiod",
                                        "HALS_Device::Activate: activating device ", "-Audio Transport Type:"}));
    // Matching text does not prove valid syntax, so format and arguments are parsed as well.
    EXPECT_NO_THROW(Predicate::parse(Lookup::predicateFormat(), Lookup::predicateArguments()));
}

class LookupReads : public ::testing::Test {
protected:
    // The store is shared by the tests, so it is emptied before and after each one. The destructor
    // also runs after a failed test, so an unavailable store does not carry over.
    LookupReads() { OSLogStore::local().clear(); }
    ~LookupReads() override {
        OSLogStore::setUnavailable(false);
        OSLogStore::local().clear();
    }
    void log(double secondsAgo, const std::string& process, const std::string& message,
             const std::string& subsystem = "com.apple.controlcenter", const std::string& category = "sound") {
        // Dated back from the run loop's clock at the moment of the call, so advancing the virtual
        // time afterwards makes the entry older.
        OSLogStore::local().write({RunLoop::main().date() - std::chrono::duration_cast<Lookup::Date::duration>(
                                                                 std::chrono::duration<double>(secondsAgo)),
                                   process, subsystem, category, message});
    }
    /// Without a name, Control Center's line naming the receiver is left out.
    void switchTo(double secondsAgo, const std::string& receiver, const std::string& uid,
                  const std::optional<std::string>& name) {
        // Writes one whole switch in log order: for 30 the selection is dated 30 s ago, the name
        // 29.9, the activation 29.8 and the completion 29.7.
        log(secondsAgo, "ControlCenter", "AVAudioController set output device: x -> " + receiver);
        if (name) {
            log(secondsAgo - 0.1, "ControlCenter",
                "AVAudioController: merging output device: " + *name + ": " + receiver + ", id: " + receiver +
                    ", features: 1");
        }
        log(secondsAgo - 0.2, "coreaudiod", "HALS_Device::Activate: activating device 7 " + uid + " Transport Type: airp",
            "com.apple.audio", "device");
        log(secondsAgo - 0.3, "ControlCenter", "AVAudioController set output completed");
    }
    // Returns how often the callback ran, which tells whether a read took place: 1 for a read,
    // even a failed one, and 0 when none was due. Running the loop to idle first brings back the
    // result of the background read.
    int refresh(const std::set<std::string>& uids) {
        int calls = 0;
        lookup->refresh(uids, [&] { ++calls; });
        time.runUntilIdle();
        return calls;
    }

    // Declared before `lookup`, so the virtual clock is in place when make() runs and is destroyed
    // after the lookup is released.
    VirtualTime time;
    std::shared_ptr<Lookup> lookup = Lookup::make();
};

TEST_F(LookupReads, LearnsReceiversAndNamesFromTheLog) {
    switchTo(30, R1, U1, "Kitchen");
    log(20, "ControlCenter", "unrelated line");
    EXPECT_EQ(refresh({U1}), 1);
    EXPECT_EQ(lookup->receivers(), (std::map<std::string, std::string>{{U1, R1}}));
    EXPECT_EQ(lookup->names(), (std::map<std::string, std::string>{{R1, "Kitchen"}}));
    // A UID needs no more reading once its receiver and that receiver's name are both known.
    EXPECT_FALSE(lookup->needsLookup(U1));
    EXPECT_EQ(refresh({U1}), 0) << "nothing left to read";
    // An empty set still prunes, though it reads nothing. Names are stored by receiver and not by
    // UID, so they can serve a later session of the same receiver.
    EXPECT_EQ(refresh({}), 0);
    EXPECT_TRUE(lookup->receivers().empty()) << "pruned with its UID";
    EXPECT_EQ(lookup->names().size(), 1u) << "names stay";
}

TEST_F(LookupReads, RetriesWithWideningWindowsAndSpacing) {
    switchTo(7200, R2, U2, "Bedroom");   // two hours ago: in the third window
    switchTo(600, R1, U1, "Kitchen");    // ten minutes ago: in the second
    // Both switches are older than the first window of 120 s, so this read finds nothing, yet it
    // counts as attempt 1 and starts the wait of 1 s.
    EXPECT_EQ(refresh({U1, U2}), 1);
    EXPECT_TRUE(lookup->receivers().empty()) << "the 2-minute window";
    EXPECT_EQ(lookup->retry().at(U1).attempt, 1);
    EXPECT_EQ(refresh({U1, U2}), 0) << "not before 1 s";
    time.advance(1);
    EXPECT_EQ(refresh({U1, U2}), 1);
    EXPECT_EQ(lookup->receivers(), (std::map<std::string, std::string>{{U1, R1}})) << "the hour-long window";
    time.advance(1);
    // U1 is complete by now, so the read is for U2 alone; its 7200 s lie outside an hour and
    // inside a day.
    EXPECT_EQ(refresh({U1, U2}), 1);
    EXPECT_EQ(lookup->receivers().at(U2), R2) << "the day-long window";
    EXPECT_EQ(lookup->retry().at(U2).attempt, 3);
}

TEST_F(LookupReads, UnknownReceiverIsReadEvery30SecondsAfterThreeReads) {
    // The reads happen at 0, 1 and 2 s. Refreshes at 3 s and at 31 s read nothing, the second
    // being 29 s after the last read; at 32 s the 30 s are over.
    for (int read = 0; read < 3; ++read) {
        EXPECT_EQ(refresh({U1}), 1);
        time.advance(1);
    }
    EXPECT_EQ(lookup->retry().at(U1).attempt, 3);
    EXPECT_EQ(refresh({U1}), 0);
    time.advance(28);
    EXPECT_EQ(refresh({U1}), 0);
    time.advance(1);
    EXPECT_EQ(refresh({U1}), 1);
}

TEST_F(LookupReads, AFailingStoreLeavesTheTablesUnchanged) {
    // Both switches lie inside the first window of 2 minutes, so one read learns both receivers.
    // U1 stays due because its name line is left out.
    switchTo(60, R1, U1, std::nullopt);
    switchTo(30, R2, U2, "Bedroom");
    EXPECT_EQ(refresh({U1, U2}), 1);
    const std::map<std::string, std::string> receivers{{U1, R1}, {U2, R2}};
    const std::map<std::string, std::string> names{{R2, "Bedroom"}};
    ASSERT_EQ(lookup->receivers(), receivers);
    ASSERT_EQ(lookup->names(), names);
    ASSERT_TRUE(lookup->needsLookup(U1)) << "its receiver is still unnamed";

    // One second later only U1 is due, so its attempt count alone rises, from 1 to 2, even though
    // the read fails. A failed read also has to end like any other, or isReading() would stay
    // true.
    OSLogStore::setUnavailable(true);
    time.advance(1);
    EXPECT_EQ(refresh({U1, U2}), 1) << "changed is called after a failed read too";
    EXPECT_EQ(lookup->receivers(), receivers) << "the receiver of the UID read stays";
    EXPECT_EQ(lookup->names(), names);
    EXPECT_EQ(lookup->retry().at(U1).attempt, 2);
    EXPECT_EQ(lookup->retry().at(U2).attempt, 1) << "not read again";
    EXPECT_FALSE(lookup->isReading());
}

TEST_F(LookupReads, ReadJudgesPairingsByTheDateItIsGiven) {
    // The read runs on a utility queue, so it must not consult the main
    // run loop for the date; a completion younger than 0.5 s at the given
    // date is not paired yet, however late the main run loop's clock is.
    switchTo(30, R1, U1, "Kitchen");
    // switchTo(30) dates the completion 30 - 0.3 = 29.7 s back. Judged 0.2 s after it the pair is
    // held back, and judged 0.6 s after it the pair is made, while the run loop's clock stays
    // where it is between the calls.
    const auto completed = RunLoop::main().date() - 29700ms;
    const auto since = RunLoop::main().date() - 120s;
    EXPECT_TRUE(Lookup::read(since, completed + 200ms).receivers.empty());
    EXPECT_EQ(Lookup::read(since, completed + 600ms).receivers, (std::map<std::string, std::string>{{U1, R1}}));
    EXPECT_EQ(Lookup::read(since, completed + 200ms).names, (std::map<std::string, std::string>{{R1, "Kitchen"}}))
        << "names do not wait";
}
