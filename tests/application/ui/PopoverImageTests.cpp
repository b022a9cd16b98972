// Pictures of the popover as Qt's offscreen platform draws it (the software
// renderer: the same pixels on every machine), written to
// <build folder>/popover-images and compared with the committed images in
// tests/application/ui/golden.
//
// After an intended change of the views, rewrite the committed images with
//
//     VANTREL_UPDATE_GOLDENS=1 build/default/bin/ui_tests --gtest_filter='PopoverImage*'
//
// and look at them before committing them.
#include <QColor>
#include <QDir>
#include <QFontInfo>
#include <QImage>
#include <QQuickItem>
#include <filesystem>
#include <sstream>

#include "application/ui/BundledFont.h"
#include "tests/application/ui/PopoverFixture.h"

namespace {

using Role = QAccessible::Role;

// The rendering is exact here, so the slack is small: it only absorbs a
// rounding step of an anti-aliased edge from another build of FreeType or
// the rasteriser. A pixel differs when one of its channels moves by more
// than kChannelSlack; up to kDifferingPixels such pixels pass. Both stay
// below what a real change makes: two palette colours differ by at least 2
// in a channel (row and background), and one changed glyph of the 10 px
// caption font changes more than 16 pixels.
constexpr int kChannelSlack = 1;
constexpr int kDifferingPixels = 16;

// The palette's light and dark values.
struct Colors {
    QRgb background, separator, chip, row, card, foreground, secondary, accent;
};
constexpr Colors kLight{0xF0F5FA, 0xD7E3ED, 0xE4F0FA, 0xF2F6FA, 0xFCFEFF, 0x193149, 0x4D637A, 0x1A6291};
constexpr Colors kDark{0x111D2C, 0x32485D, 0x213A51, 0x152333, 0x19293A, 0xECF5FC, 0xB1C4D6, 0x7BCBED};

std::string hex(QRgb color) { return QColor(color).name().toStdString(); }

class PopoverImage : public PopoverView {
protected:
    /// The routes and volumes of the demo's settings, on the standard world.
    void useDemoSettings() {
        const auto copy = home.root() / "demo.plist";
        std::filesystem::copy_file(VANTREL_DEMO_SETTINGS, copy);
        for (const auto& [key, value] : UserDefaults(copy).dictionaryRepresentation()) defaults->set(key, value);
        ASSERT_TRUE(defaults->data("PerAppOutputRules")) << "the demo saves routes";
    }

    /// The view as drawn, opaque.
    QImage picture() {
        settle();
        return window->grabWindow().convertToFormat(QImage::Format_RGB32);
    }

    /// The header and the two scroll areas, top to bottom.
    std::vector<QQuickItem*> sections() const {
        auto* column = window->rootObject()->property("contentItem").value<QQuickItem*>();
        std::vector<QQuickItem*> shown;
        for (QQuickItem* child : column->childItems()) {
            if (child->isVisible() && child->height() > 0) shown.push_back(child);
        }
        return shown;
    }
    double headerHeight() const { return sections().front()->height(); }

    /// Every text shown is drawn in the bundled font, open menus and tool
    /// tips (which sit in the window's overlay, beside the root view)
    /// included.
    ::testing::AssertionResult textsUseTheBundledFont() const {
        int texts = 0;
        std::string wrong;
        walk(window->contentItem(), [&](QQuickItem* text) {
            if (!text->inherits("QQuickText") || text->property("text").toString().isEmpty()) return;
            ++texts;
            const QString family = QFontInfo(text->property("font").value<QFont>()).family();
            if (family != QLatin1String(BundledFont::kFamily) && wrong.empty()) {
                wrong = "\"" + text->property("text").toString().toStdString() + "\" is drawn in " +
                        family.toStdString();
            }
        });
        if (texts == 0) return ::testing::AssertionFailure() << "no text shown";
        if (!wrong.empty()) return ::testing::AssertionFailure() << wrong;
        return ::testing::AssertionSuccess() << texts << " texts";
    }

    /// The colour at `point` of the view, named `where`, is `expected`.
    static ::testing::AssertionResult colorAt(const QImage& image, QPointF point, QRgb expected, const char* where) {
        const QPoint at = point.toPoint();
        if (!image.rect().contains(at)) return ::testing::AssertionFailure() << where << " is outside the picture";
        const QRgb got = image.pixel(at) & 0xFFFFFF;
        if (got == expected) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << where << " at (" << at.x() << ", " << at.y() << ") is " << hex(got)
                                             << ", not " << hex(expected);
    }
    /// A point just left of `item`, at its vertical centre: the colour of
    /// what it sits on.
    static QPointF beside(QQuickItem* item) { return item->mapToScene(QPointF(-3, item->height() / 2)); }
    /// A point in the left padding of `item`, at its vertical centre.
    static QPointF inside(QQuickItem* item) { return item->mapToScene(QPointF(3, item->height() / 2)); }
    /// The header's chip, its bottom line and the background below it.
    ::testing::AssertionResult headerColors(const QImage& image, const Colors& colors) const {
        const double header = headerHeight();
        if (auto r = colorAt(image, {18, header / 2}, colors.chip, "the mark's chip"); !r) return r;
        if (auto r = colorAt(image, {3, header - 1}, colors.separator, "the header's bottom line"); !r) return r;
        return colorAt(image, {3, header + 3}, colors.background, "the background");
    }

    /// Writes the picture under the build folder and compares it with the
    /// committed one (or rewrites that one when asked to).
    ::testing::AssertionResult matchesGolden(const QImage& image, const std::string& name) const {
        QDir().mkpath(QStringLiteral(VANTREL_POPOVER_IMAGES));
        const QString written = QStringLiteral(VANTREL_POPOVER_IMAGES "/%1.png").arg(QString::fromStdString(name));
        const QString golden = QStringLiteral(VANTREL_GOLDEN_IMAGES "/%1.png").arg(QString::fromStdString(name));
        if (!image.save(written)) return ::testing::AssertionFailure() << "could not write " << written.toStdString();
        if (!qEnvironmentVariableIsEmpty("VANTREL_UPDATE_GOLDENS")) {
            QDir().mkpath(QStringLiteral(VANTREL_GOLDEN_IMAGES));
            if (!image.save(golden)) return ::testing::AssertionFailure() << "could not write " << golden.toStdString();
            return ::testing::AssertionSuccess() << "rewrote " << golden.toStdString();
        }
        const QImage expected(golden);
        if (expected.isNull()) {
            return ::testing::AssertionFailure() << "no image " << golden.toStdString()
                                                 << "; VANTREL_UPDATE_GOLDENS=1 writes it from " << written.toStdString();
        }
        const QImage reference = expected.convertToFormat(QImage::Format_RGB32);
        if (reference.size() != image.size()) {
            return ::testing::AssertionFailure() << name << " is " << image.width() << "×" << image.height()
                                                 << ", the committed image " << reference.width() << "×"
                                                 << reference.height() << " (" << written.toStdString() << ")";
        }
        QImage marks = image;
        int differing = 0;
        std::ostringstream first;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb a = image.pixel(x, y);
                const QRgb b = reference.pixel(x, y);
                const int delta = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                            std::abs(qBlue(a) - qBlue(b))});
                if (delta <= kChannelSlack) continue;
                if (differing++ == 0) {
                    first << " (the first at (" << x << ", " << y << "): " << hex(a & 0xFFFFFF) << ", committed "
                          << hex(b & 0xFFFFFF) << ")";
                }
                marks.setPixel(x, y, qRgb(255, 0, 0));
            }
        }
        if (differing <= kDifferingPixels) return ::testing::AssertionSuccess();
        const QString marked = QStringLiteral(VANTREL_POPOVER_IMAGES "/%1.diff.png").arg(QString::fromStdString(name));
        marks.save(marked);
        return ::testing::AssertionFailure()
               << name << ": " << differing << " pixels differ from " << golden.toStdString() << first.str()
               << "; marked in red in " << marked.toStdString()
               << ". If the change is intended, rewrite the image with VANTREL_UPDATE_GOLDENS=1";
    }
};

TEST_F(PopoverImage, TheDemoWorldInLightAndDark) {
    useDemoSettings();
    struct Case {
        const char* name;
        bool dark;
        Colors colors;
    };
    const Case cases[] = {{"demo-light", false, kLight}, {"demo-dark", true, kDark}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(false, c.dark);
        ASSERT_EQ(description(one("Browser", Role::Button)), "Expanded");
        const QImage image = picture();
        EXPECT_EQ(image.width(), 416);
        // At least the lists' least heights, at most the height limit.
        EXPECT_GE(image.height(), headerHeight() + 84 + 1 + 60);
        EXPECT_LE(image.height(), headerHeight() + 460 + 1);
        EXPECT_TRUE(textsUseTheBundledFont());
        EXPECT_TRUE(headerColors(image, c.colors));
        EXPECT_TRUE(colorAt(image, inside(one("Browser", Role::Button)), c.colors.card, "the expanded card"));
        // The browser plays on the headphones, as the demo saved.
        EXPECT_TRUE(colorAt(image, beside(one("Bluetooth Headphones", Role::Button)), c.colors.chip, "a row in use"));
        EXPECT_TRUE(colorAt(image, beside(one("AirPlay", Role::Button)), c.colors.row, "a row not in use"));
        EXPECT_TRUE(matchesGolden(image, c.name));
        window.reset();
    }
}

TEST_F(PopoverImage, TheOptionsMenuUsesTheBundledFont) {
    open();
    click(one("Vantrel options", Role::Button));
    ASSERT_TRUE(shown("Quit Vantrel"));
    EXPECT_TRUE(textsUseTheBundledFont());
}

// The group's title reads as a label of its own, its status and note as
// secondary; the primary button stands out in the accent and fades while it
// would change nothing.
TEST_F(PopoverImage, TheSystemSectionsTextsAndPrimaryButton) {
    struct Case {
        const char* name;
        bool dark;
        Colors colors;
    };
    const Case cases[] = {{"light", false, kLight}, {"dark", true, kDark}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(false, c.dark);
        auto& controls = *controller->systemControls();
        controls.setSelection({"usb-dac-0001", "BuiltInSpeakerDevice"});
        controls.apply();
        mac.time().runUntilIdle();
        settle();
        click(one("System playback on multiple devices", Role::Button));
        ASSERT_TRUE(shown("2 active"));

        struct Text {
            const char* text;
            QRgb color;
        };
        const Text texts[] = {
            {"System playback on multiple devices", c.colors.foreground},
            {"2 active", c.colors.secondary},
            {"Apps set to Follow System play on the selected devices.", c.colors.secondary},
            {"Virtual outputs", c.colors.secondary},
        };
        for (const auto& t : texts) {
            int found = 0;
            walkTexts(QString::fromUtf8(t.text), [&](QQuickItem* text) {
                ++found;
                EXPECT_EQ(hex(text->property("color").value<QColor>().rgb() & 0xFFFFFF), hex(t.color)) << t.text;
                EXPECT_EQ(text->property("font").value<QFont>().pixelSize(), 10) << t.text << ": the caption size";
            });
            EXPECT_GT(found, 0) << t.text;
        }

        // Nothing would change: faded, yet still seen.
        QQuickItem* apply = one("Apply Changes", Role::Button);
        ASSERT_NE(apply, nullptr);
        ASSERT_FALSE(apply->isEnabled());
        scrollTo(apply);
        const QPointF fill = apply->mapToScene(QPointF(4, apply->height() / 2));
        QImage image = picture();
        EXPECT_FALSE(colorAt(image, fill, c.colors.accent, "the disabled button"));
        EXPECT_FALSE(colorAt(image, fill, c.colors.background, "the disabled button"));
        // A third device: it would.
        click(one("HDMI Display", Role::CheckBox), 0.05);
        ASSERT_TRUE(apply->isEnabled());
        image = picture();
        EXPECT_TRUE(colorAt(image, apply->mapToScene(QPointF(4, apply->height() / 2)), c.colors.accent, "the button"));
        int labels = 0;
        walkTexts(QStringLiteral("Apply Changes"), [&](QQuickItem* text) {
            ++labels;
            EXPECT_EQ(hex(text->property("color").value<QColor>().rgb() & 0xFFFFFF), hex(c.colors.background));
        });
        EXPECT_EQ(labels, 1);
        EXPECT_LE(apply->height(), 24.0) << "a small button";
        window.reset();
    }
}

TEST_F(PopoverImage, PlayingTogetherSuspended) {
    open();
    suspendPlayingTogether();
    const auto& controls = *controller->systemControls();
    ASSERT_TRUE(controls.intent().suspension) << controls.message().value_or("no message");
    click(one("System playback on multiple devices", Role::Button));
    ASSERT_TRUE(shown("Waiting to reconnect"));
    ASSERT_TRUE(shown("Cancel Auto-Restore"));
    scrollTo(one("Cancel Auto-Restore", Role::Button));
    const QImage image = picture();
    EXPECT_EQ(image.width(), 416);
    EXPECT_TRUE(textsUseTheBundledFont());
    EXPECT_TRUE(headerColors(image, kLight));
    EXPECT_TRUE(matchesGolden(image, "suspended-light"));
}

TEST_F(PopoverImage, ALongListScrolls) {
    for (const auto id : hw().processIDs()) hw().removeProcess(id);
    start();
    // Apps with a saved output that do not play: all among the other apps.
    for (int i = 1; i <= 14; ++i) {
        const std::string id = "com.example.app" + std::to_string(i);
        Workspace::shared().applicationInstalled({id, "/Applications/App " + std::to_string(i) + ".app", "app"});
        controller->routing().saved().toggle(Target{"usb-dac-0001", "USB Audio DAC", {}}, id);
    }
    open(false, true);
    ASSERT_EQ(description(one("Other apps", Role::Button)), "Expanded");
    // All collapsed: as many cards as fit.
    click(one("App 1", Role::Button));
    ASSERT_EQ(description(one("App 1", Role::Button)), "Collapsed");
    const QImage image = picture();
    EXPECT_EQ(image.width(), 416);
    // The lists fill the height limit together; the app list scrolls.
    EXPECT_EQ(image.height(), headerHeight() + 460 + 1);
    QQuickItem* appList = sections().at(1);
    auto* flickable = appList->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(flickable, nullptr);
    EXPECT_GT(flickable->property("contentHeight").toDouble(), appList->height()) << "the list is longer than shown";
    EXPECT_TRUE(textsUseTheBundledFont());
    EXPECT_TRUE(headerColors(image, kDark));
    EXPECT_TRUE(colorAt(image, {3, headerHeight() + appList->height()}, kDark.separator, "the line between the lists"));
    EXPECT_TRUE(colorAt(image, inside(one("App 2", Role::Button)), kDark.card, "a collapsed card"));
    EXPECT_TRUE(matchesGolden(image, "long-list-dark"));
}

}  // namespace
