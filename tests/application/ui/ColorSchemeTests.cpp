// The popover's light or dark palette: the desktop's colour scheme as the
// desktop portal publishes it, followed live, and the setting that forces
// one. The portal's answers are handed in where D-Bus would deliver them.
#include <gtest/gtest.h>

#include <QDBusVariant>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cmath>

#include "application/ui/ColorScheme.h"
#include "application/ui/PanelModel.h"
#include "application/ui/TrayStatusItem.h"
#include "tests/application/menubar/MenuBarFixture.h"

namespace {

const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// Each call adds one variant layer, so wrapped(wrapped(x)) is the doubly nested form that
// readAnswered() must unpack as well as the single one.
QVariant wrapped(const QVariant& value) { return QVariant::fromValue(QDBusVariant(value)); }

// What the portal announces when the desktop switches scheme.
void announce(ColorScheme& scheme, uint value, const QString& group = kAppearance, const QString& key = kColorScheme) {
    // An announcement carries its value in a single layer, and as an unsigned number like the
    // accepted values in the table below.
    scheme.portalForTesting().settingChanged(group, key, QDBusVariant(QVariant(value)));
}

// Only an unsigned 1 or 2 may count as a scheme. The text "1" and the flag true would both convert
// to the number 1, so these cases fail if the value is converted without a look at its type. The
// empty optional keeps "no preference" apart from "light", although dark() is false for both.
TEST(ColorScheme, ReadsThePortalsColorScheme) {
    struct Case {
        const char* name;
        QVariant value;
        std::optional<bool> dark;
    };
    const Case cases[] = {
        {"prefers dark", QVariant(1U), true},
        {"prefers light", QVariant(2U), false},
        {"no preference", QVariant(0U), std::nullopt},
        {"a value the portal does not define", QVariant(7U), std::nullopt},
        {"a text", QVariant(QStringLiteral("1")), std::nullopt},
        {"a flag", QVariant(true), std::nullopt},
        {"nothing", QVariant(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ColorScheme::fromColorScheme(c.value), c.dark) << c.name;

    // The portal's first read answers in one or two variants.
    const Case answers[] = {
        {"in a variant", wrapped(QVariant(1U)), true},
        {"in two variants", wrapped(wrapped(QVariant(1U))), true},
        {"light in two variants", wrapped(wrapped(QVariant(2U))), false},
    };
    for (const auto& c : answers) {
        // A fresh scheme for each answer, so that the light default before the first answer is
        // checked each time.
        ColorScheme scheme;
        EXPECT_FALSE(scheme.dark()) << c.name << ": light until the portal answers";
        scheme.portalForTesting().readAnswered(c.value);
        EXPECT_EQ(scheme.dark(), c.dark.value_or(false)) << c.name;
    }
}

// Takes the settings store and the log from MenuBar: the tests write `defaults` and read in `log`
// what was said about the value.
class ColorSchemeSetting : public MenuBar {};

TEST_F(ColorSchemeSetting, ForcesEitherScheme) {
    struct Case {
        const char* name;
        const char* desktop;  // what the portal says: 1 dark, 2 light
        uint scheme;
        const char* setting;
        bool dark;
    };
    const Case cases[] = {
        {"dark on a light desktop", "light", 2, "dark", true},
        {"light on a dark desktop", "dark", 1, "light", false},
        {"dark on a dark desktop", "dark", 1, "dark", true},
        {"light on a light desktop", "light", 2, "light", false},
    };
    // The cases share `defaults`, so each must leave the setting removed. A "light" left over from
    // the second case, for example, would make the third read light where its dark desktop alone
    // is expected.
    for (const auto& c : cases) {
        ColorScheme scheme;
        scheme.portalForTesting().readAnswered(wrapped(wrapped(QVariant(c.scheme))));
        EXPECT_EQ(scheme.dark(), c.scheme == 1) << c.name << ": the desktop alone";
        defaults->set(ColorScheme::kDefaultsKey, std::string(c.setting));
        EXPECT_EQ(scheme.dark(), c.dark) << c.name;
        // A change of the desktop does not outvote the setting.
        announce(scheme, c.scheme == 1 ? 2U : 1U);
        EXPECT_EQ(scheme.dark(), c.dark) << c.name << " after the desktop switched";
        defaults->removeObject(ColorScheme::kDefaultsKey);
        // The portal's last word is now the announced opposite of c.scheme: the first case began
        // at 2 and was switched to 1, so it ends dark.
        EXPECT_EQ(scheme.dark(), c.scheme != 1) << c.name << ": the desktop again, once the setting is gone";
    }
    // The message is evaluated only when the expectation fails, and then front() has a line to
    // return.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

// However often dark() is asked, one unusable value gives one log line: two reads of "Dark mode"
// add one, and the bool set afterwards adds a second with its own wording. Dark is expected
// throughout because the portal answered 1, so a bad value must not be taken for light.
TEST_F(ColorSchemeSetting, AnUnusableValueIsSaidOnceAndIgnored) {
    ColorScheme scheme;
    scheme.portalForTesting().readAnswered(wrapped(QVariant(1U)));
    defaults->set(ColorScheme::kDefaultsKey, std::string("Dark mode"));
    EXPECT_TRUE(scheme.dark()) << "the desktop's";
    EXPECT_TRUE(scheme.dark()) << "said once";
    defaults->set(ColorScheme::kDefaultsKey, true);
    EXPECT_TRUE(scheme.dark());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[launch] The setting Appearance is \"Dark mode\", neither \"light\" nor \"dark\"; "
                               "following the desktop",
                               "[launch] The setting Appearance is not a text, neither \"light\" nor \"dark\"; "
                               "following the desktop"}));
}

TEST_F(ColorSchemeSetting, ANewerAnnouncementBeatsALateAnswer) {
    ColorScheme scheme;
    int changes = 0;
    // Counts how often the outcome flips, not how often the portal speaks. The announcement of 1
    // makes it 1, the 0 further down makes it 2, and the last 2 leaves it there because 0 and 2
    // both mean light.
    scheme.onChange = [&changes] { ++changes; };
    announce(scheme, 1);
    EXPECT_TRUE(scheme.dark());
    EXPECT_EQ(changes, 1);
    scheme.portalForTesting().readAnswered(wrapped(QVariant(2U)));
    EXPECT_TRUE(scheme.dark()) << "the answer to the first read is older than the announcement";
    // The first has the right group with another key, the second the right key in another group,
    // so both parts of the name must be compared. Each carries a 2, which would turn the scheme
    // light if it were taken.
    announce(scheme, 2, kAppearance, QStringLiteral("accent-color"));
    announce(scheme, 2, QStringLiteral("org.gnome.desktop.interface"), kColorScheme);
    EXPECT_TRUE(scheme.dark()) << "other settings say nothing";
    EXPECT_EQ(changes, 1);
    announce(scheme, 0);
    EXPECT_FALSE(scheme.dark()) << "no preference is light";
    EXPECT_EQ(changes, 2);
    announce(scheme, 2);
    EXPECT_EQ(changes, 2) << "light again is no change";
}

// The tray item hands the scheme to the popover when it opens and while it
// is open.
TEST_F(ColorSchemeSetting, TheOpenPopoverFollowsTheDesktopLive) {
    start();
    controller->showAppPanel();
    TrayStatusItem tray;
    ColorScheme& scheme = tray.colorSchemeForTesting();
    // Announced before the popover opens, so the first check covers the value handed over at the
    // opening and the next two the live changes.
    announce(scheme, 1);
    tray.showPopover(item->content, false);
    const PanelModel* panel = tray.panelForTesting().panelModel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->dark()) << "dark from the opening";
    announce(scheme, 2);
    EXPECT_FALSE(panel->dark()) << "switched while open";
    announce(scheme, 1);
    EXPECT_TRUE(panel->dark());

    // The last announcement was dark, so a light panel after reopening can only come from this
    // setting.
    defaults->set(ColorScheme::kDefaultsKey, std::string("light"));
    tray.closePopover();
    tray.showPopover(item->content, false);
    // Fetched again after reopening, so that nothing rests on the earlier pointer surviving the
    // close.
    panel = tray.panelForTesting().panelModel();
    ASSERT_NE(panel, nullptr);
    EXPECT_FALSE(panel->dark()) << "the setting is read at the next opening";
    tray.closePopover();
}

// WCAG's contrast ratio of two opaque colours.
double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The icon is drawn in the panel's foreground: it must read on the panels
// of a desktop that prefers dark or light (their backgrounds as common
// desktops draw them), and follow the desktop's palette where the desktop
// says nothing.
TEST(TrayInk, ReadsOnThePanelsOfEitherScheme) {
    struct Case {
        const char* name;
        std::optional<bool> desktopDark;
        QColor panel;
    };
    const Case cases[] = {
        {"a black panel", true, QColor(0x00, 0x00, 0x00)},
        {"a dark grey panel", true, QColor(0x2A, 0x2E, 0x32)},
        {"a dark blue-grey panel", true, QColor(0x30, 0x36, 0x3D)},
        {"a white panel", false, QColor(0xFF, 0xFF, 0xFF)},
        {"a light grey panel", false, QColor(0xEF, 0xF0, 0xF1)},
        {"a warm light panel", false, QColor(0xF6, 0xF5, 0xF4)},
    };
    for (const auto& c : cases) {
        const QColor ink = TrayStatusItem::ink(std::nullopt, c.desktopDark, QPalette(Qt::black)).color;
        EXPECT_GE(contrast(ink, c.panel), 4.5) << c.name << ": " << ink.name().toStdString();
    }
    QPalette darkPalette;
    darkPalette.setColor(QPalette::WindowText, QColor(0xF0, 0xF0, 0xF0));
    darkPalette.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    EXPECT_EQ(TrayStatusItem::ink(std::nullopt, std::nullopt, darkPalette).color, QColor(0xF0, 0xF0, 0xF0))
        << "the palette's text";
    QPalette lightPalette;
    lightPalette.setColor(QPalette::WindowText, QColor(0x10, 0x10, 0x10));
    EXPECT_EQ(TrayStatusItem::ink(std::nullopt, std::nullopt, lightPalette).color, QColor(0x10, 0x10, 0x10));
    EXPECT_NE(TrayStatusItem::ink(std::nullopt, true, lightPalette).color, QColor(0x10, 0x10, 0x10))
        << "the desktop's wish first";

    // What the tray itself says beats every guess, and needs no halo.
    const QColor trays(0x12, 0x34, 0x56);
    for (const std::optional<bool> desktopDark : {std::optional<bool>(true), std::optional<bool>(false),
                                                  std::optional<bool>()}) {
        EXPECT_EQ(TrayStatusItem::ink(trays, desktopDark, darkPalette), IconInk(trays));
    }
}

// The composite of the status icon, drawn in `ink` at 36 × 36, over `panel`.
QImage onPanel(const IconInk& ink, const QColor& panel) {
    auto icon = MenuBarIcon::make({});
    icon->setInk(ink);
    const auto image = icon->image(false, false, QStringLiteral("Vantrel"));
    EXPECT_TRUE(image.has_value());
    QImage composite(36, 36, QImage::Format_ARGB32);
    composite.fill(panel);
    QPainter painter(&composite);
    if (image) painter.drawPixmap(0, 0, image->icon.pixmap(QSize(36, 36), 1.0));
    return composite;
}

// Pixels of `image` that stand out from `panel` by 3:1 or more.
int standingOut(const QImage& image, const QColor& panel) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) count += contrast(image.pixelColor(x, y), panel) >= 3.0 ? 1 : 0;
    }
    return count;
}

// Where nothing says what colour the panel is (no tray colours, whatever
// the desktop prefers, whatever the palette), the icon reads on a dark
// panel and on a light one alike: its halo stands out where its ink does not.
TEST(TrayInk, WithoutTheTraysColoursTheIconReadsOnDarkAndLightPanels) {
    const QColor dark(0x20, 0x20, 0x20);
    const QColor light(0xF6, 0xF5, 0xF4);
    // The mark's own pixels: black on white, without a halo.
    const int mark = standingOut(onPanel(IconInk(Qt::black), Qt::white), Qt::white);
    ASSERT_GT(mark, 30);
    QPalette black;
    black.setColor(QPalette::WindowText, Qt::black);
    QPalette white;
    white.setColor(QPalette::WindowText, Qt::white);
    struct Case {
        const char* name;
        std::optional<bool> desktopDark;
        QPalette palette;
    };
    const Case cases[] = {
        {"a black palette text", std::nullopt, black},
        {"a white palette text", std::nullopt, white},
        {"a desktop that prefers light (and draws its panel dark)", false, white},
        {"a desktop that prefers dark", true, black},
    };
    for (const auto& c : cases) {
        const IconInk ink = TrayStatusItem::ink(std::nullopt, c.desktopDark, c.palette);
        EXPECT_TRUE(ink.halo.isValid()) << c.name;
        for (const QColor& panel : {dark, light}) {
            EXPECT_GE(standingOut(onPanel(ink, panel), panel), mark * 2 / 3)
                << c.name << " on " << panel.name().toStdString() << ": ink " << ink.color.name().toStdString()
                << ", halo " << ink.halo.name().toStdString();
        }
    }
}

// Without a word from the tray or the desktop, the palette the desktop gives
// the program says the most, and a new one re-inks the icon.
TEST_F(ColorSchemeSetting, WithoutAWordTheTrayIconTakesTheApplicationsPalette) {
    const QPalette before = QGuiApplication::palette();
    QPalette blue = before;
    blue.setColor(QPalette::WindowText, QColor(0x2B, 0x6C, 0xB0));
    QGuiApplication::setPalette(blue);
    TrayStatusItem tray([] { return true; });
    const auto inkAt = [&tray] {
        const QImage pixels = tray.trayIconForTesting().icon().pixmap(QSize(36, 36), 1.0).toImage();
        return pixels.pixelColor(11, 29).rgb();  // on the mark's point
    };
    EXPECT_EQ(inkAt(), QColor(0x2B, 0x6C, 0xB0).rgb());
    QPalette green = before;
    green.setColor(QPalette::WindowText, QColor(0x1E, 0x7B, 0x34));
    QGuiApplication::setPalette(green);
    EXPECT_EQ(inkAt(), QColor(0x1E, 0x7B, 0x34).rgb()) << "a new palette";
    QGuiApplication::setPalette(before);
}

// The tray's icon follows the desktop's scheme live; the program's
// Appearance setting is the popover's and leaves the panel's icon alone.
TEST_F(ColorSchemeSetting, TheTrayIconFollowsTheDesktopsScheme) {
    TrayStatusItem tray([] { return true; });
    const auto inkAt = [&tray] {
        const QImage pixels = tray.trayIconForTesting().icon().pixmap(QSize(36, 36), 1.0).toImage();
        return pixels.pixelColor(11, 29);  // on the mark's point
    };
    ColorScheme& scheme = tray.colorSchemeForTesting();
    announce(scheme, 1);
    EXPECT_EQ(inkAt().rgb(), TrayStatusItem::ink(std::nullopt, true, {}).color.rgb()) << "dark";
    defaults->set(ColorScheme::kDefaultsKey, std::string("light"));
    announce(scheme, 0);
    announce(scheme, 1);
    EXPECT_EQ(inkAt().rgb(), TrayStatusItem::ink(std::nullopt, true, {}).color.rgb())
        << "the setting forces only the popover";
    announce(scheme, 2);
    EXPECT_EQ(inkAt().rgb(), TrayStatusItem::ink(std::nullopt, false, {}).color.rgb()) << "light";
}

}  // namespace
