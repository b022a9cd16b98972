/*
 * Checks how the wish for less motion is worked out from KDE's animation speed in kdeglobals, from
 * GNOME's enable-animations setting and from the app's own default, which overrides the desktop.
 * The fixture gives each test a temporary home and its own standard defaults. Changes to the file
 * are awaited in Qt's event loop, while the portal's news is handed over by a direct call.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusVariant>
#include <QEventLoop>
#include <fstream>

#include "application/ui/ReduceMotion.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/TemporaryHome.h"

namespace {

class ReduceMotionTest : public ::testing::Test {
protected:
    ReduceMotionTest() : previous(UserDefaults::setStandard(defaults)) {}
    ~ReduceMotionTest() override { UserDefaults::setStandard(previous); }

    void writeKdeGlobals(const std::string& text) {
        std::filesystem::create_directories(home.config());
        // Opening the stream empties an existing file, so each call replaces the whole content.
        // The unnamed stream closes at the end of the statement, and the text is on disk before
        // anyone reads it.
        std::ofstream(home.config() / "kdeglobals") << text;
    }

    // The order of these members matters, as they are built in it: the defaults need the home's
    // folder, and `previous` is filled by installing the defaults.
    TemporaryHome home;
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(home.root() / "defaults.plist");
    std::shared_ptr<UserDefaults> previous;
};

TEST_F(ReduceMotionTest, ReadsKdesAnimationSpeed) {
    struct Case {
        const char* name;
        const char* file;
        // Empty means that the file says nothing about motion, which is not the same as false.
        // Only a factor of 0 asks for less: 0.25 is fast but still moves.
        std::optional<bool> reduce;
    };
    const Case cases[] = {
        {"animations off", "[KDE]\nAnimationDurationFactor=0\n", true},
        {"normal speed", "[KDE]\nAnimationDurationFactor=1\n", false},
        {"faster animations", "[General]\nName=x\n\n[KDE]\nAnimationDurationFactor=0.25\n", false},
        {"no speed named", "[KDE]\nSingleClick=false\n", std::nullopt},
        {"not a number", "[KDE]\nAnimationDurationFactor=fast\n", std::nullopt},
        {"another group", "[General]\nAnimationDurationFactor=0\n", std::nullopt},
    };
    const QString path = ReduceMotion::kdeGlobalsPath();
    EXPECT_EQ(path.toStdString(), (home.config() / "kdeglobals").string());
    EXPECT_EQ(ReduceMotion::fromKdeGlobals(path), std::nullopt) << "no file";
    for (const auto& c : cases) {
        writeKdeGlobals(c.file);
        EXPECT_EQ(ReduceMotion::fromKdeGlobals(path), c.reduce) << c.name;
    }
}

TEST_F(ReduceMotionTest, TheSettingOverridesTheDesktop) {
    writeKdeGlobals("[KDE]\nAnimationDurationFactor=0\n");
    ReduceMotion reduceMotion;
    EXPECT_TRUE(reduceMotion.value()) << "the desktop asks for less motion";
    defaults->set(ReduceMotion::kDefaultsKey, false);
    EXPECT_FALSE(reduceMotion.value());
    defaults->set(ReduceMotion::kDefaultsKey, true);
    EXPECT_TRUE(reduceMotion.value());

    // The value is read twice below, but the log may hold only one line about the unusable
    // setting.
    SystemLog::Capture log;
    defaults->set(ReduceMotion::kDefaultsKey, std::string("sometimes"));
    EXPECT_TRUE(reduceMotion.value()) << "the desktop's wish";
    EXPECT_TRUE(reduceMotion.value()) << "said once";
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "[playback] The setting ReduceMotion is neither true nor false; following the desktop"});
}

// Runs Qt's event loop until the desktop's change arrives (the file system
// reports it).
bool changeArrives(ReduceMotion& reduceMotion, const std::function<void()>& change) {
    bool arrived = false;
    // The handler is in place before the change is made, so no report can be missed. It is removed
    // afterwards because it refers to a local variable.
    reduceMotion.onChange = [&] { arrived = true; };
    change();
    while (!arrived) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    reduceMotion.onChange = nullptr;
    return arrived;
}

TEST_F(ReduceMotionTest, ReadsGnomesSettingThroughThePortal) {
    struct Case {
        const char* name;
        QVariant value;
        std::optional<bool> reduce;
    };
    // D-Bus values can arrive inside one variant or several, so the flag has to be found at any of
    // the depths listed here.
    const auto wrapped = [](const QVariant& value) { return QVariant::fromValue(QDBusVariant(value)); };
    const Case cases[] = {
        {"animations off", QVariant(false), true},
        {"animations on", QVariant(true), false},
        {"in a variant", wrapped(QVariant(false)), true},
        {"in two variants", wrapped(wrapped(QVariant(true))), false},
        {"not a flag", wrapped(QVariant(QStringLiteral("no"))), std::nullopt},
        {"nothing", QVariant(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ReduceMotion::fromEnableAnimations(c.value), c.reduce) << c.name;
}

TEST_F(ReduceMotionTest, EitherDesktopAskingIsEnoughAndChangesAreAnnounced) {
    writeKdeGlobals("[KDE]\nAnimationDurationFactor=1\n");
    ReduceMotion reduceMotion;
    int changes = 0;
    reduceMotion.onChange = [&changes] { ++changes; };
    const auto announce = [&](const QString& group, const QString& key, bool enableAnimations) {
        reduceMotion.portalSettingChanged(group, key, QDBusVariant(QVariant(enableAnimations)));
    };
    announce(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"), false);
    EXPECT_TRUE(reduceMotion.value());
    EXPECT_EQ(changes, 1);
    announce(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"), false);
    EXPECT_EQ(changes, 1) << "the same wish again is no change";
    // Group and key must both match. Each of these two calls has only one of them right and
    // carries true, which would end the wish for less motion if it were taken.
    announce(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("gtk-theme"), true);
    announce(QStringLiteral("org.gnome.desktop.a11y"), QStringLiteral("enable-animations"), true);
    EXPECT_TRUE(reduceMotion.value()) << "other settings say nothing";
    announce(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"), true);
    EXPECT_FALSE(reduceMotion.value());
    EXPECT_EQ(changes, 2);

    writeKdeGlobals("[KDE]\nAnimationDurationFactor=0\n");
    ReduceMotion onKde;
    onKde.portalSettingChanged(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"),
                               QDBusVariant(QVariant(true)));
    // KDE's factor of 0 asks for less motion and GNOME's true does not; one wish is enough, so the
    // answer stays true.
    EXPECT_TRUE(onKde.value()) << "GNOME's default does not outvote KDE";
}

TEST_F(ReduceMotionTest, FollowsKdeLive) {
    // The folder exists before the object is built, so there is something to watch although the
    // file itself is still missing.
    std::filesystem::create_directories(home.config());
    ReduceMotion reduceMotion;
    EXPECT_FALSE(reduceMotion.value());
    ASSERT_TRUE(changeArrives(reduceMotion, [&] { writeKdeGlobals("[KDE]\nAnimationDurationFactor=0\n"); }))
        << "a file created later";
    EXPECT_TRUE(reduceMotion.value());
    ASSERT_TRUE(changeArrives(reduceMotion, [&] {
        writeKdeGlobals("[KDE]\nAnimationDurationFactor=0.5\n");
    })) << "a file changed";
    EXPECT_FALSE(reduceMotion.value());
    ASSERT_TRUE(changeArrives(reduceMotion, [&] {
        // Renaming puts a different file under the same name, so a watch that held on to the old
        // file alone would miss this change.
        const auto replacement = home.config() / "kdeglobals.new";
        std::ofstream(replacement) << "[KDE]\nAnimationDurationFactor=0\n";
        std::filesystem::rename(replacement, home.config() / "kdeglobals");
    })) << "a file replaced";
    EXPECT_TRUE(reduceMotion.value());
}

}  // namespace
