/*
 * Exercises how per-app output rules and app volumes are read from a settings store, changed and
 * written back. The fixture tests put raw values under a key first, then build a SavedRoutes over
 * the store, change it with toggle or setAppVolume, and compare three things: the rules or volumes
 * in memory, the value in the store, and the captured log lines. Loading alone must leave a bad
 * stored value as it is; the first write after it moves that value to a separate key. The last two
 * tests replay input files from a directory given at build time and check that encoding or saving
 * loses nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "application/routing/AppVolumes.h"
#include "application/routing/SavedRoutes.h"
#include "platform/foundation/SystemLog.h"
#include "tests/support/NestedInput.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/VirtualTime.h"

namespace {

using Target = SavedRoutes::Target;

// Written by an independent binary property-list encoder, as another
// implementation of the store would write them.
const PropertyList::Data kListForm{
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x5f, 0x10, 0x11, 0x63, 0x6f, 0x6d, 0x2e, 0x65,
    0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6d, 0x75, 0x73, 0x69, 0x63, 0xa2, 0x03, 0x08, 0xd2, 0x04, 0x05, 0x06,
    0x07, 0x54, 0x6e, 0x61, 0x6d, 0x65, 0x53, 0x75, 0x69, 0x64, 0x5d, 0x55, 0x53, 0x42, 0x20, 0x41, 0x75, 0x64, 0x69,
    0x6f, 0x20, 0x44, 0x41, 0x43, 0x5c, 0x75, 0x73, 0x62, 0x2d, 0x64, 0x61, 0x63, 0x2d, 0x30, 0x30, 0x30, 0x31, 0xd4,
    0x09, 0x04, 0x0a, 0x05, 0x0b, 0x0c, 0x0d, 0x0e, 0x55, 0x65, 0x78, 0x74, 0x72, 0x61, 0x5a, 0x72, 0x65, 0x63, 0x65,
    0x69, 0x76, 0x65, 0x72, 0x49, 0x44, 0x10, 0x01, 0x57, 0x4b, 0x69, 0x74, 0x63, 0x68, 0x65, 0x6e, 0x5f, 0x10, 0x24,
    0x36, 0x66, 0x31, 0x65, 0x35, 0x62, 0x32, 0x61, 0x2d, 0x33, 0x63, 0x34, 0x64, 0x2d, 0x34, 0x65, 0x35, 0x66, 0x2d,
    0x38, 0x61, 0x39, 0x62, 0x2d, 0x30, 0x63, 0x31, 0x64, 0x32, 0x65, 0x33, 0x66, 0x34, 0x61, 0x35, 0x62, 0x59, 0x61,
    0x69, 0x72, 0x70, 0x6c, 0x61, 0x79, 0x2d, 0x31, 0x08, 0x0b, 0x1f, 0x22, 0x27, 0x2c, 0x30, 0x3e, 0x4b, 0x54, 0x5a,
    0x65, 0x67, 0x6f, 0x96, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x0f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xa0};
// The older form: one target per app instead of a list.
const PropertyList::Data kSingleForm{
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd2, 0x01, 0x02, 0x03, 0x08, 0x5f, 0x10, 0x10, 0x63, 0x6f, 0x6d,
    0x2e, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6d, 0x65, 0x65, 0x74, 0x5f, 0x10, 0x11, 0x63, 0x6f, 0x6d,
    0x2e, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6d, 0x75, 0x73, 0x69, 0x63, 0xd2, 0x04, 0x05, 0x06, 0x07,
    0x54, 0x6e, 0x61, 0x6d, 0x65, 0x53, 0x75, 0x69, 0x64, 0x5f, 0x10, 0x14, 0x42, 0x6c, 0x75, 0x65, 0x74, 0x6f, 0x6f,
    0x74, 0x68, 0x20, 0x48, 0x65, 0x61, 0x64, 0x70, 0x68, 0x6f, 0x6e, 0x65, 0x73, 0x5f, 0x10, 0x12, 0x62, 0x74, 0x2d,
    0x68, 0x65, 0x61, 0x64, 0x70, 0x68, 0x6f, 0x6e, 0x65, 0x73, 0x2d, 0x30, 0x30, 0x30, 0x32, 0xd2, 0x04, 0x05, 0x09,
    0x0a, 0x5d, 0x55, 0x53, 0x42, 0x20, 0x41, 0x75, 0x64, 0x69, 0x6f, 0x20, 0x44, 0x41, 0x43, 0x5c, 0x75, 0x73, 0x62,
    0x2d, 0x64, 0x61, 0x63, 0x2d, 0x30, 0x30, 0x30, 0x31, 0x08, 0x0d, 0x20, 0x34, 0x39, 0x3e, 0x42, 0x59, 0x6e, 0x73,
    0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x8e};
// A target without its name.
const PropertyList::Data kMissingName{
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x5f, 0x10, 0x11, 0x63, 0x6f,
    0x6d, 0x2e, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6d, 0x75, 0x73, 0x69, 0x63, 0xa1,
    0x03, 0xd1, 0x04, 0x05, 0x53, 0x75, 0x69, 0x64, 0x5c, 0x75, 0x73, 0x62, 0x2d, 0x64, 0x61, 0x63,
    0x2d, 0x30, 0x30, 0x30, 0x31, 0x08, 0x0b, 0x1f, 0x21, 0x24, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x35};

// One target has no receiver ID and the other has one, so a list of both covers the optional field
// present and absent.
const Target kDAC{"usb-dac-0001", "USB Audio DAC", std::nullopt};
const Target kKitchen{"airplay-1", "Kitchen", "6F1E5B2A-3C4D-4E5F-8A9B-0C1D2E3F4A5B"};

// Gives each test its own settings file inside a temporary home, so stored keys cannot leak from
// one test to the next.
class SavedRoutesStore : public ::testing::Test {
protected:
    // Reads the store at the moment of the call. A test must therefore set its stored values
    // first, and call this again to see values set later.
    std::shared_ptr<SavedRoutes> load() { return SavedRoutes::make(defaults); }
    // Decodes what was written to the store, not what a SavedRoutes holds in memory. Both
    // dereferences need the key to hold data that decodes, so call this only after a write of
    // usable rules.
    SavedRoutes::Rules storedRules() { return *SavedRoutes::decodeRules(*defaults.data(SavedRoutes::kRulesKey)); }

    // Must stay declared before defaults: members are built in declaration order, and the path of
    // defaults comes from home.
    TemporaryHome home;
    VirtualTime time;
    UserDefaults defaults{home.config() / "defaults.plist"};
};

}  // namespace

TEST_F(SavedRoutesStore, LoadsBothStoredFormsAndWritesTheListForm) {
    // The list form carries two targets for one app, and their order in the list must survive
    // loading.
    defaults.set(SavedRoutes::kRulesKey, kListForm);
    EXPECT_EQ(load()->rules(), (SavedRoutes::Rules{{"com.example.music", {kDAC, kKitchen}}}));

    // Replaces the value under the same key. The rules loaded above came from the previous value,
    // so a second load is needed.
    defaults.set(SavedRoutes::kRulesKey, kSingleForm);
    auto saved = load();
    EXPECT_EQ(saved->rules(), (SavedRoutes::Rules{{"com.example.music", {kDAC}},
                                                  {"com.example.meet", {{"bt-headphones-0002", "Bluetooth Headphones", {}}}}}));
    // Only the music rule is toggled, but the whole dictionary is encoded again, so the meet rule
    // changes from a single target to a list as well.
    saved->toggle(kKitchen, "com.example.music");
    const auto stored = *PropertyList::decode(*defaults.data(SavedRoutes::kRulesKey));
    ASSERT_TRUE(stored.find("com.example.meet")->array()) << "written back as lists";
    EXPECT_EQ(storedRules().at("com.example.music"), (std::vector<Target>{kDAC, kKitchen}));
    // Index 1 is the target just added, because toggle appends behind the DAC that was already
    // stored.
    const auto& kitchen = (*stored.find("com.example.music")->array())[1];
    EXPECT_EQ(*kitchen.find("receiverID")->string(), "6F1E5B2A-3C4D-4E5F-8A9B-0C1D2E3F4A5B");
    // A target without a receiver ID is written without that entry, not with an empty text.
    EXPECT_EQ((*stored.find("com.example.music")->array())[0].find("receiverID"), nullptr);
}

TEST_F(SavedRoutesStore, UnusableRulesAreReportedAndKeptAsideBeforeTheNextWrite) {
    // Rules are stored as encoded binary data under their key, not as a nested dictionary, so a
    // case has to encode its dictionary to get past the first check and reach the fault it
    // describes.
    const auto encoded = [](PropertyList::Dictionary root) {
        return PropertyList(std::move(root)).encodeBinary();
    };
    struct Case {
        // Also becomes the file name of the case's store, so it must be unique in the list and
        // usable in a path.
        const char* name;
        PropertyList stored;
        std::string subject;  // "Saved rule(s) … in <file> <problem>"
        std::string problem;
    };
    // One bad entry discards the whole set: in the older form without a uid, the rule for
    // com.example.meet is complete, yet no rule at all is loaded. Faults inside a rule name the
    // application, while faults of the value as a whole are reported for "Saved rules".
    const std::vector<Case> cases{
        {"missing name", kMissingName, "Saved rule for com.example.music",
         "has an output without a \"name\" text"},
        {"not a property list", PropertyList::Data{1, 2, 3}, "Saved rules",
         "are not a property list"},
        {"bad receiver",
         encoded({{"a", PropertyList::Array{PropertyList::Dictionary{
                            {"uid", "u"}, {"name", "n"}, {"receiverID", "not-a-uuid"}}}}}),
         "Saved rule for a", "has an output whose \"receiverID\" is not a UUID text"},
        {"nested 50,000 levels", nested::binary(50'000, nested::Kind::dictionaries), "Saved rules",
         "are not a property list"},
        {"dictionaries doubling 60 levels", nested::shared(60, nested::Kind::dictionaries, 2), "Saved rules",
         "are not a property list"},
        // One target listed 1,025 times, about 70 KB: decoding would copy
        // its 64 KiB ID into every entry, past the bound on text.
        {"one target with a 64 KiB ID listed 1,025 times",
         [] {
             // The ID is stored once as a single text object, and the dictionary refers to it by
             // index. Only expanding the references makes the content large.
             const std::string uid(64 * 1024, 'u');
             nested::BinaryObjects objects;
             const auto target = objects.dictionary({{objects.text("uid"), objects.text(uid)},
                                                     {objects.text("name"), objects.text("DAC")}});
             // One more entry than fits the bound. A count of 1,025 means that 1,024 copies of
             // 65,536 bytes fit, which is 67,108,864 bytes, and the extra copy goes past it.
             const auto count = PropertyList::kMaxExpansion.bytes / uid.size() + 1;
             // Each element is the same object index, so the list adds only a small reference per
             // entry to the file.
             const auto list = objects.array(std::vector<std::uint32_t>(count, target));
             return PropertyList(objects.bytes(objects.dictionary({{objects.text("com.example.music"), list}})));
         }(),
         "Saved rules", "are not a property list"},
        {"rule that is no list", encoded({{"com.example.music", "usb-dac-0001"}}),
         "Saved rule for com.example.music", "is text, not a list of outputs"},
        {"output that is no dictionary",
         encoded({{"com.example.music", PropertyList::Array{"usb-dac-0001"}}}),
         "Saved rule for com.example.music", "has an output that is text, not a dictionary"},
        {"older form without a uid",
         encoded({{"com.example.meet", PropertyList::Dictionary{{"uid", "u"}, {"name", "n"}}},
                  {"com.example.music", PropertyList::Dictionary{{"name", "USB Audio DAC"}}}}),
         "Saved rule for com.example.music", "is an output without a \"uid\" text"},
        {"root that is a list", PropertyList(PropertyList::Array{1}).encodeBinary(), "Saved rules",
         "hold a list, not a dictionary of applications"},
        {"value that is no data", PropertyList("com.example.music"), "Saved rules",
         "hold text, not encoded data"},
    };
    for (const auto& [name, stored, subject, problem] : cases) {
        // Each case has its own file instead of the fixture's defaults, so a value kept aside by
        // one case cannot be counted in another.
        UserDefaults store(home.root() / (std::string(name) + ".plist"));
        store.set(SavedRoutes::kRulesKey, stored);
        // A valid volume beside the bad rules shows that rejecting the rules does not affect the
        // other key. It is read back as 0.5 further down, a value that float and double both hold
        // exactly.
        store.set(AppVolumes::kKey, PropertyList::Dictionary{{"com.example.music", 0.5}});

        // Starts before make, because the report on the bad value is logged while loading.
        SystemLog::Capture log;
        auto saved = SavedRoutes::make(store);
        EXPECT_TRUE(saved->rules().empty()) << name;
        // Comparing the complete list also proves that there is no second line, for example one
        // about the valid volume.
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"[routing] " + subject + " in " + store.path().string() +
                                           " " + problem + "; starting with no rules"})
            << name;
        EXPECT_EQ(store.object(SavedRoutes::kRulesKey), stored) << name << ": left untouched";
        // A new UserDefaults on the same path reads the file itself, so this checks the disk and
        // not the state held by store.
        EXPECT_EQ(UserDefaults(store.path()).object(SavedRoutes::kRulesKey), stored)
            << name << ": also in the file";
        EXPECT_EQ(saved->appVolume("com.example.music"), 0.5F) << name << ": nothing else is lost";

        // The first toggle has to keep the bad value aside before overwriting it. The second finds
        // usable rules and must not keep anything again, which is why there are two calls.
        saved->toggle(kDAC, "com.example.music");
        saved->toggle(kKitchen, "com.example.music");
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u) << name << ": kept once, with one line";
        std::vector<std::string> keptKeys;
        for (const auto& [key, value] : UserDefaults(store.path()).dictionaryRepresentation()) {
            // The dot in the prefix leaves out the rules key itself, which by now holds the new
            // rules.
            if (key.starts_with(std::string(SavedRoutes::kRulesKey) + ".")) keptKeys.push_back(key);
        }
        // Guards the use of keptKeys[0] below and shows that the second toggle made no second
        // copy.
        ASSERT_EQ(keptKeys.size(), 1u) << name;
        EXPECT_EQ(lines[1], "[routing] Kept the unreadable saved rules of " +
                                store.path().string() + " under \"" + keptKeys[0] +
                                "\" before replacing them")
            << name;
        // The kept value is the original property list, not a decoded or converted form. This
        // holds for the text case too, where the value was never data.
        EXPECT_EQ(UserDefaults(store.path()).object(keptKeys[0]), stored)
            << name << ": the original value, kept";
        // The new rules contain just the two toggled targets, so nothing readable from the
        // rejected value was merged in.
        const auto rules = SavedRoutes::decodeRules(*store.data(SavedRoutes::kRulesKey));
        EXPECT_EQ(rules, (SavedRoutes::Rules{{"com.example.music", {kDAC, kKitchen}}})) << name;
    }
}

TEST_F(SavedRoutesStore, RulesAlreadyKeptAsideAreNotKeptAgain) {
    const PropertyList::Data broken{1, 2, 3};
    // Holds the same bytes that are set as the rules below, as if an earlier run had already kept
    // them. The key is spelled out here so that the expected log line can name it.
    defaults.set("PerAppOutputRules.unreadable-100", broken);
    defaults.set(SavedRoutes::kRulesKey, broken);
    SystemLog::Capture log;
    // The first write looks for an equal value among the kept ones and reuses its key instead of
    // making another. The notice is still logged, with the existing key.
    load()->toggle(kDAC, "com.example.music");
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1],
              "[routing] Kept the unreadable saved rules of " + defaults.path().string() +
                  " under \"PerAppOutputRules.unreadable-100\" before replacing them");
    EXPECT_EQ(defaults.dictionaryRepresentation().size(), 2u) << "the rules and the one kept value";
}

TEST_F(SavedRoutesStore, ToggleAddsAndRemovesByUID) {
    auto saved = load();
    saved->toggle(kDAC, "app");
    saved->toggle(kKitchen, "app");
    EXPECT_EQ(storedRules().at("app"), (std::vector<Target>{kDAC, kKitchen}));
    // Same UID as the DAC but another name. Were whole targets compared, this would add a third
    // entry; matching by UID removes the DAC and leaves the kitchen.
    saved->toggle(Target{"usb-dac-0001", "Renamed", std::nullopt}, "app");
    EXPECT_EQ(saved->rules().at("app"), std::vector<Target>{kKitchen}) << "the UID decides";
    saved->toggle(kKitchen, "app");
    // Removing the last target removes the application's entry, so no empty list stays behind.
    EXPECT_FALSE(saved->rules().contains("app"));
    EXPECT_TRUE(storedRules().empty()) << "an encoded empty dictionary, the key kept";
    saved->toggle(kDAC, "other");
    // Toggling no target clears the application's rule whatever it holds.
    saved->toggle(std::nullopt, "other");
    EXPECT_TRUE(saved->rules().empty());
}

TEST_F(SavedRoutesStore, VolumesLoadOnlyValidValues) {
    // Valid volumes are numbers from 0 up to but not including 1. A full 1.0 is dropped because it
    // equals having no override, and a boolean does not count as the number 1. The integer 0 is
    // accepted and loads as 0.0.
    defaults.set(AppVolumes::kKey, PropertyList::Dictionary{
                                       {"bool", true}, {"text", "0.5"}, {"full", 1.0}, {"quarter", 0.25},
                                       {"negative", -0.1}, {"nan", std::nan("")}, {"zero", 0}});
    EXPECT_EQ(load()->volumes().overrides(), (std::map<std::string, float>{{"quarter", 0.25F}, {"zero", 0.0F}}));
}

TEST_F(SavedRoutesStore, UnusableVolumesAreReportedAndKeptAsideBeforeTheNextWrite) {
    struct Case {
        const char* name;
        PropertyList stored;
        std::vector<std::string> problems;  // one line each, in order of the apps
        // What the first write must put aside: just the unusable entries of a dictionary, or the
        // whole value when it is no dictionary. The entry quarter is usable, so it is missing here
        // and has no problem line.
        PropertyList kept;
    };
    // Unlike rules, volumes are judged one by one, so a bad entry costs only its own application.
    // FILE stands for the path of the store, which is known only inside the loop.
    const std::vector<Case> cases{
        {"entries",
         PropertyList::Dictionary{{"bool", true},
                                  {"full", 1.0},
                                  {"huge", 1e300},
                                  {"list", PropertyList::Array{0.5}},
                                  {"negative", -0.1},
                                  {"quarter", 0.25},
                                  {"text", "0.5"}},
         {"Saved volume for bool in FILE is a boolean, not a number; it plays at 100 %",
          "Saved volume for full in FILE is 1, not at least 0 and below 1; it plays at 100 %",
          "Saved volume for huge in FILE is 1e+300, not at least 0 and below 1; it plays at 100 %",
          "Saved volume for list in FILE is a list, not a number; it plays at 100 %",
          "Saved volume for negative in FILE is -0.1, not at least 0 and below 1; it plays at 100 "
          "%",
          "Saved volume for text in FILE is text, not a number; it plays at 100 %"},
         PropertyList::Dictionary{{"bool", true},
                                  {"full", 1.0},
                                  {"huge", 1e300},
                                  {"list", PropertyList::Array{0.5}},
                                  {"negative", -0.1},
                                  {"text", "0.5"}}},
        {"not a dictionary",
         PropertyList("com.example.music=0.5"),
         {"Saved volumes in FILE hold text, not a dictionary of applications; every app plays at "
          "100 %"},
         PropertyList("com.example.music=0.5")},
    };
    for (const auto& [name, stored, problems, kept] : cases) {
        UserDefaults store(home.root() / (std::string(name) + ".plist"));
        store.set(AppVolumes::kKey, stored);
        // Takes the line by value because replace changes it. Only the first FILE is replaced, and
        // a line without one would make replace throw, since find then returns npos.
        const auto withFile = [&](std::string line) {
            return "[routing] " + line.replace(line.find("FILE"), 4, store.path().string());
        };
        std::vector<std::string> expected;
        for (const auto& problem : problems) expected.push_back(withFile(problem));

        SystemLog::Capture log;
        auto saved = SavedRoutes::make(store);
        EXPECT_EQ(log.lines(), expected) << name;
        // Loading has reported the problems but written nothing.
        EXPECT_EQ(store.object(AppVolumes::kKey), stored)
            << name << ": left untouched until a write";

        // Two different values are needed, since setting the same volume again writes nothing. The
        // first write keeps the bad value aside and the second must not repeat that.
        saved->setAppVolume(0.3F, "other");
        saved->setAppVolume(0.4F, "other");
        const auto lines = log.lines();
        // All problem lines from loading plus a single notice: seven lines for the case with six
        // bad entries, two for the text case.
        ASSERT_EQ(lines.size(), expected.size() + 1) << name << ": kept once, with one line";
        std::vector<std::string> keptKeys;
        for (const auto& [key, value] : UserDefaults(store.path()).dictionaryRepresentation()) {
            if (key.starts_with(std::string(AppVolumes::kKey) + ".")) keptKeys.push_back(key);
        }
        ASSERT_EQ(keptKeys.size(), 1u) << name;
        EXPECT_EQ(lines.back(),
                  withFile("Kept the unusable saved volumes of FILE under \"" + keptKeys[0] + "\""))
            << name;
        // Read from the file again, to check that the kept value reached the disk.
        EXPECT_EQ(UserDefaults(store.path()).object(keptKeys[0]), kept) << name;
        EXPECT_EQ(saved->volumes().overrides().at("other"), 0.4F) << name;
    }
}

TEST_F(SavedRoutesStore, VolumesWriteOnlyWhatChanges) {
    auto saved = load();
    saved->setAppVolume(1.0F, "app");
    EXPECT_FALSE(defaults.object(AppVolumes::kKey)) << "100 % without an override writes nothing";
    saved->setAppVolume(0.5F, "app");
    // Removes the key behind the object's back. It still holds 0.5 in memory, so if the next call
    // wrote anything, the key would reappear.
    defaults.removeObject(AppVolumes::kKey);
    saved->setAppVolume(0.5F, "app");
    EXPECT_FALSE(defaults.object(AppVolumes::kKey)) << "the same value again writes nothing";
    // NaN is ignored and the previous volume stays. It has no place in the range, so it cannot be
    // clamped like the values below.
    saved->setAppVolume(std::nanf(""), "app");
    EXPECT_EQ(saved->appVolume("app"), 0.5F);
    // Values below 0 are clamped to 0, which is a real override (silence) and is stored, unlike
    // 100 %.
    saved->setAppVolume(-0.2F, "app");
    EXPECT_EQ(saved->appVolume("app"), 0.0F);
    EXPECT_EQ(defaults.dictionary(AppVolumes::kKey)->at("app").number(), 0.0);
    // A second override keeps the dictionary alive, so the next step can show the removal of a
    // single entry.
    saved->setAppVolume(0.3F, "other");
    // Clamped to 1, which means no override, so the entry for app is removed from the store.
    saved->setAppVolume(1.7F, "app");
    EXPECT_EQ(saved->appVolume("app"), 1.0F);
    EXPECT_FALSE(defaults.dictionary(AppVolumes::kKey)->contains("app"));
    saved->setAppVolume(1.0F, "other");
    EXPECT_FALSE(defaults.object(AppVolumes::kKey)) << "the last override removes the key";
}

// Found by fuzzing: saved rules whose device name holds a byte that is no
// UTF-8 decoded, but encoded again decoded to other rules.
TEST(SavedRoutesRules, ATextThatIsNoUTF8SurvivesTheRulesOwnEncoding) {
    // Opened in binary mode so that no byte is translated on the way in.
    std::ifstream file(std::string(VANTREL_FUZZ_REGRESSIONS) + "/saved-rules-1.bplist", std::ios::binary);
    const PropertyList::Data bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // A file that cannot be opened gives an empty range here and no error, so this check separates
    // a wrong path from a decoding failure.
    ASSERT_FALSE(bytes.empty());
    const auto rules = SavedRoutes::decodeRules(bytes);
    ASSERT_TRUE(rules);
    const auto again = SavedRoutes::decodeRules(SavedRoutes::encodeRules(*rules));
    ASSERT_TRUE(again);
    // Compares decoded rules and not bytes, because encoding may validly change the form, as it
    // does for the older single-target form.
    EXPECT_EQ(*again, *rules);
}

// Found by fuzzing: settings files whose first save after start left a file
// that reads back other than what the program went on holding.
TEST(SavedRoutesRules, ASettingsFileKeepsWhatItDoesNotKnowAcrossASave) {
    struct Case {
        const char* file;
        const char* what;
    };
    const Case cases[] = {
        {"settings-nan.plist", "a NaN under a key the program does not know (its sign and payload)"},
        {"settings-date.plist", "a date under a key the program keeps aside (its fraction of a second)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new home for each file, since copy_file fails when the target already exists.
        TemporaryHome home;
        const auto path = home.config() / "defaults.plist";
        std::filesystem::create_directories(home.config());
        std::filesystem::copy_file(std::string(VANTREL_FUZZ_REGRESSIONS) + "/" + c.file, path);
        UserDefaults defaults(path);
        AppVolumes volumes(defaults);
        // Changing a volume triggers the save under test. Without it the reread file would simply
        // be the copied one.
        volumes.set(0.5F, "com.example.music");
        const UserDefaults reread(path);
        // Encoded bytes are compared because a NaN never equals itself as a number, while its
        // bytes show sign and payload. Both sides go through the same encoder, so a difference
        // comes from the content.
        EXPECT_EQ(PropertyList(reread.dictionaryRepresentation()).encodeBinary(),
                  PropertyList(defaults.dictionaryRepresentation()).encodeBinary());
    }
}
