#include <gtest/gtest.h>

#include <fstream>

#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/NestedInput.h"
#include "tests/support/TemporaryHome.h"

namespace {

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

TEST(UserDefaults, ValuesSurviveANewInstanceAndNoTemporaryFileStays) {
    TemporaryHome home;
    const auto path = home.config() / "Vantrel" / "app.qoval.vantrel.plist";
    {
        UserDefaults defaults(path);
        EXPECT_TRUE(defaults.set("PerAppVolumes", PropertyList::Dictionary{{"com.example.player", 0.4}}));
        EXPECT_TRUE(defaults.set("MultiOutput.previousOutputUID", "usb-dac"));
        EXPECT_TRUE(defaults.set("PerAppOutputRules", PropertyList::Data{1, 2, 3}));
        EXPECT_TRUE(defaults.removeObject("PerAppOutputRules"));
    }
    UserDefaults reread(path);
    EXPECT_EQ(reread.string("MultiOutput.previousOutputUID"), "usb-dac");
    const auto volumes = reread.dictionary("PerAppVolumes");
    ASSERT_TRUE(volumes);
    EXPECT_EQ(volumes->at("com.example.player").number(), 0.4);
    EXPECT_FALSE(reread.data("PerAppOutputRules"));
    EXPECT_FALSE(reread.string("PerAppVolumes")) << "a value of another kind is no text";
    EXPECT_EQ(filesIn(path.parent_path()), std::vector<std::filesystem::path>{path});
}

TEST(UserDefaults, UnreadableFileIsMovedAsideAndSettingsStartEmpty) {
    const std::vector<std::pair<const char*, std::string>> cases{
        {"garbage", "this is not a property list"},
        {"truncated XML", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>A</key>"},
        {"root not a dictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>"},
        {"nested 50,000 levels (XML)", nested::xml(50'000, nested::Kind::arrays)},
        {"nested 50,000 levels (binary)", [] {
             const auto bytes = nested::binary(50'000, nested::Kind::arrays);
             return std::string(bytes.begin(), bytes.end());
         }()},
    };
    for (const auto& [name, content] : cases) {
        TemporaryHome home;
        const auto path = home.config() / "defaults.plist";
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << content;

        SystemLog::Capture log;
        UserDefaults defaults(path);
        EXPECT_FALSE(defaults.object("A")) << name;
        const auto files = filesIn(path.parent_path());
        ASSERT_EQ(files.size(), 1u) << name;
        EXPECT_NE(files[0].filename().string().find("defaults.plist.unreadable-"), std::string::npos)
            << name;
        std::ifstream aside(files[0]);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), content) << name;
        ASSERT_EQ(log.lines().size(), 1u) << name;
        EXPECT_NE(log.lines()[0].find("moved to " + files[0].string()), std::string::npos) << name;

        EXPECT_TRUE(defaults.set("A", 1)) << name;
        EXPECT_EQ(UserDefaults(path).object("A"), PropertyList(1)) << name;
    }
}

TEST(UserDefaults, StandardInstanceLivesInTheConfigurationFolderAndCanBeReplaced) {
    TemporaryHome home;
    EXPECT_EQ(UserDefaults::standardPath(), home.config() / "Vantrel" / "app.qoval.vantrel.plist");
    auto mine = std::make_shared<UserDefaults>(home.root() / "test.plist");
    auto previous = UserDefaults::setStandard(mine);
    EXPECT_EQ(&UserDefaults::standard(), mine.get());
    UserDefaults::setStandard(previous);
}
