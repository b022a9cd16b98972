/*
 * Drives a menu-bar icon through its states, inks and animation steps on simulated time, and
 * checks what reaches a recording button. Pictures are judged by sampling the alpha or colour of
 * rendered pixels at points known to carry ink, so the helpers at the top turn point coordinates
 * into pixels for most tests. Further tests compare the installed symbolic SVG files with the
 * drawn pictures, and look at how icon names and substitutes depend on the desktop's theme. Tests
 * that touch the home folder or the theme settings use scoped objects to do so.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "application/ui/MenuBarIcon.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/VirtualTime.h"

namespace {

using State = AudioPlaybackState;

// Keeps every call in order, so a test can count redraws as well as look at the latest image. A
// nullopt entry means that the image was cleared.
class RecordingButton : public StatusButton {
public:
    void setImage(const std::optional<StatusImage>& image) override { images.push_back(image); }
    void setToolTip(const QString& text) override { toolTips.push_back(text); }

    std::vector<std::optional<StatusImage>> images;
    std::vector<QString> toolTips;
};

// Renders at twice the point size, as on a high-density panel.
constexpr int kScale = 2;

// The ratio 1.0 makes the result exactly 36 by 36 pixels, two to a point. ARGB32 is not
// premultiplied, so colours read from it can be compared with the ink directly.
QImage render(const StatusImage& image) {
    return image.icon.pixmap(QSize(18 * kScale, 18 * kScale), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Truncates to the pixel that contains the point: (14.25, 14.0) reads pixel (28, 28). The point
// must lie inside the 18-point square.
int alphaAt(const QImage& image, double x, double y) {
    return qAlpha(image.pixel(static_cast<int>(x * kScale), static_cast<int>(y * kScale)));
}

// What the artwork shows, read from its pixels (coordinates in points, from
// the top left): the still bars of a playing image and the update dot.
bool showsStillBars(const QImage& image) { return alphaAt(image, 14.25, 14.0) > 128; }
// The dot is sampled at pixel (30, 6), the mark below at pixel (11, 29).
bool showsUpdateDot(const QImage& image) { return alphaAt(image, 15.4, 3.4) > 128; }
bool showsMark(const QImage& image) { return alphaAt(image, 5.6, 14.8) > 128; }

// A vertical stroke as one pixel row sees it within 1.1 points of `x`: where
// its ink is centred and how wide it is, in points.
struct Stroke {
    double centre;
    double width;
};
// Takes alpha as the covered share of each pixel: the sum is the width, the weighted mean of the
// pixel centres is the middle. For a 1.25-point bar at x = 12, columns 21 to 25 are read and hold
// 0, 0.25, 1, 1 and 0.25; that is 2.5 pixels or 1.25 points of ink, centred on pixel 24, which is
// 12 points. The window ends before the neighbouring bar, 2.25 points away, begins.
Stroke strokeAcross(const QImage& image, double x, double y) {
    double ink = 0;
    double moment = 0;
    const int row = static_cast<int>(y * kScale);
    for (int column = static_cast<int>((x - 1.1) * kScale); column < static_cast<int>((x + 1.1) * kScale); ++column) {
        const double alpha = qAlpha(image.pixel(column, row)) / 255.0;
        ink += alpha;
        moment += alpha * (column + 0.5);
    }
    // Without ink the centre is 0 rather than the result of 0 / 0.
    return {ink > 0 ? moment / ink / kScale : 0, ink / kScale};
}

// The clock is declared first, so it exists before the icon is made and is destroyed after the
// fixture lets go of it.
class MenuBarIconTest : public ::testing::Test {
protected:
    VirtualTime time;
    std::shared_ptr<RecordingButton> button = std::make_shared<RecordingButton>();
    std::shared_ptr<MenuBarIcon> icon = MenuBarIcon::make(button);
};

TEST_F(MenuBarIconTest, ShowsTheStateInTooltipAndImage) {
    struct Case {
        State state;
        bool hasUpdate;
        bool reduceMotion;
        const char* toolTip;
        bool animates;
        bool stillBars;
        bool updateDot;
    };
    const Case cases[] = {
        {State::idle, false, false, "Vantrel · No audio playing", false, false, false},
        {State::streamOpen, false, false, "Vantrel · Audio stream open", false, true, false},
        {State::signal, false, false, "Vantrel · Audio playing", true, false, false},
        {State::signal, false, true, "Vantrel · Audio playing", false, true, false},
        {State::idle, true, false, "Vantrel · No audio playing · Update available", false, false, true},
        {State::streamOpen, true, true, "Vantrel · Audio stream open · Update available", false, true, true},
        {State::signal, true, false, "Vantrel · Audio playing · Update available", true, false, true},
    };
    // One icon goes through all the cases, so each update must also clear away what the one before
    // left, such as a timer, frames or a dot.
    for (const auto& c : cases) {
        const std::string name = std::string(c.toolTip) + (c.reduceMotion ? ", reduced motion" : "");
        icon->update(c.state, c.hasUpdate, c.reduceMotion);
        // back() on an empty vector is undefined, so the test has to end here if nothing arrived.
        ASSERT_FALSE(button->toolTips.empty());
        EXPECT_EQ(button->toolTips.back().toStdString(), c.toolTip) << name;
        ASSERT_TRUE(button->images.back().has_value()) << name;
        const StatusImage& shown = *button->images.back();
        EXPECT_TRUE(shown.icon.isMask()) << name;
        EXPECT_EQ(shown.accessibilityDescription.toStdString(), c.toolTip) << name;
        EXPECT_EQ(icon->frames().size(), c.animates ? 4U : 0U) << name;
        EXPECT_EQ(icon->timerForTesting() != nullptr, c.animates) << name;
        const QImage pixels = render(shown);
        EXPECT_TRUE(showsMark(pixels)) << name;
        // Only still images are checked for still bars; in an animated one the ink at that point
        // depends on the frame's heights. The cache key instead shows that the button got the very
        // icon kept as frame 0.
        if (c.animates) {
            EXPECT_EQ(shown.icon.cacheKey(), icon->frames().front().icon.cacheKey()) << name << ": frame 0 first";
        } else {
            EXPECT_EQ(showsStillBars(pixels), c.stillBars) << name;
        }
        EXPECT_EQ(showsUpdateDot(pixels), c.updateDot) << name;
    }
}

TEST_F(MenuBarIconTest, AnimatesEveryFrameInTurnUntilTheNextUpdate) {
    icon->update(State::signal, false, false);
    // The handle is kept so that the timer can still be asked whether it is valid after the next
    // update has stopped it.
    const auto timer = icon->timerForTesting();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), fromSeconds(0.17));
    EXPECT_EQ(timer->tolerance(), fromSeconds(0.025));
    EXPECT_EQ(button->images.size(), 1U);
    // The update itself showed frame 0, so the first step shows frame 1, and the fourth wraps
    // round from 3 to 0.
    const int expected[] = {1, 2, 3, 0, 1};
    for (const int index : expected) {
        time.advance(0.17);
        EXPECT_EQ(icon->frameIndex(), index);
        ASSERT_TRUE(button->images.back().has_value());
        EXPECT_EQ(button->images.back()->icon.cacheKey(),
                  icon->frames()[static_cast<std::size_t>(index)].icon.cacheKey());
    }
    icon->update(State::idle, false, false);
    EXPECT_FALSE(timer->isValid());
    const auto shown = button->images.size();
    // One second would be time for five more steps of 0.17 s, had the timer lived on.
    time.advance(1);
    EXPECT_EQ(button->images.size(), shown) << "a static image stays";

    icon->update(State::signal, false, false);
    EXPECT_EQ(icon->frameIndex(), 0) << "every animation starts at frame 0";
    time.advance(0.17);
    EXPECT_EQ(icon->frameIndex(), 1);
}

// The test gives up its own reference in the middle of an animation; both the timer's steps and a
// later update must then cope without a button to draw on.
TEST_F(MenuBarIconTest, AButtonThatIsGoneIsLeftAlone) {
    icon->update(State::signal, true, false);
    button.reset();
    // Steps fall at 0.17 and 0.34 s, the third only at 0.51 s, so the index stands at 2.
    time.advance(0.5);
    EXPECT_EQ(icon->frameIndex(), 2);
    icon->update(State::idle, true, false);
    EXPECT_TRUE(icon->frames().empty());
}

// The frames and the four images, written out to be looked at, with the
// bars where they belong: x = 12 + 2.25 i points, from 1.4 points above the
// bottom edge to that plus the frame's height.
TEST_F(MenuBarIconTest, RendersFramesAndImagesAtEverySize) {
    const std::filesystem::path folder = VANTREL_IMAGE_OUTPUT;
    std::filesystem::create_directories(folder);
    const QString label = QStringLiteral("Vantrel · Audio playing");
    const auto base = icon->image(false, false, label);
    ASSERT_TRUE(base.has_value());
    for (std::size_t f = 0; f < MenuBarIcon::kFrameHeights.size(); ++f) {
        const auto& heights = MenuBarIcon::kFrameHeights[f];
        // A frame is the base image with three bars of the given heights drawn on top, which is
        // why the mark must show in each of them.
        const StatusImage frame = MenuBarIcon::frame(base, heights, label);
        EXPECT_TRUE(frame.icon.isMask());
        EXPECT_EQ(frame.accessibilityDescription, label);
        const QImage pixels = render(frame);
        EXPECT_EQ(pixels.size(), QSize(36, 36));
        EXPECT_TRUE(showsMark(pixels)) << "frame " << f << " draws the base image";
        EXPECT_TRUE(pixels.save(QString::fromStdString((folder / ("frame-" + std::to_string(f) + ".png")).string())));
        for (std::size_t i = 0; i < 3; ++i) {
            const double x = 12 + 2.25 * static_cast<double>(i);
            // y runs downwards, so a taller bar has a smaller top: a height of 5 gives 18 - 1.4 -
            // 5 = 11.6.
            const double top = 18 - 1.4 - heights[i];
            const std::string where = "frame " + std::to_string(f) + ", bar " + std::to_string(i);
            EXPECT_GT(alphaAt(pixels, x, top + 0.5), 128) << where << " below its top";
            EXPECT_GT(alphaAt(pixels, x, 18 - 1.4 - 0.2), 128) << where << " at its foot";
            // The round cap reaches 0.625 points past each end.
            EXPECT_EQ(alphaAt(pixels, x, top - 1.25), 0) << where << " above its top";
            // The row read here covers 17.5 to 18 points, while the lower cap ends at 16.6 + 0.625
            // = 17.225.
            EXPECT_EQ(alphaAt(pixels, x, 18 - 0.25), 0) << where << " under its foot";
            // Measured a point below the top, where the bar has its full width of 1.25 points,
            // twice the radius of its cap. The tolerance of 0.05 points is a tenth of a pixel.
            const Stroke stroke = strokeAcross(pixels, x, top + 1);
            EXPECT_NEAR(stroke.centre, x, 0.05) << where;
            EXPECT_NEAR(stroke.width, 1.25, 0.05) << where;
        }
    }
    for (const bool playing : {false, true}) {
        for (const bool update : {false, true}) {
            const auto image = icon->image(playing, update, label);
            ASSERT_TRUE(image.has_value());
            EXPECT_TRUE(image->icon.isMask());
            // Playing with an update, for example, is written as
            // VantrelMenuPlayingUpdateTemplate-18.png and VantrelMenuPlayingUpdateTemplate-36.png.
            const std::string name = std::string("VantrelMenu") + (playing ? "Playing" : "") +
                                     (update ? "Update" : "") + "Template";
            for (const int side : {18, 36}) {
                const QImage pixels = image->icon.pixmap(QSize(side, side), 1.0).toImage();
                EXPECT_EQ(pixels.size(), QSize(side, side)) << name;
                EXPECT_TRUE(pixels.save(QString::fromStdString(
                    (folder / (name + "-" + std::to_string(side) + ".png")).string())));
            }
        }
    }
}

// The bars' ends are round: ink just past the end, none at the corners a
// square end would fill. Drawn large, where a tenth of a point is a pixel.
TEST_F(MenuBarIconTest, BarsHaveRoundEnds) {
    // No base image, so the bars are the only ink. The one examined is the middle one, 5 points
    // high at x = 14.25.
    const auto frame = MenuBarIcon::frame(std::nullopt, {2.0, 5.0, 3.0}, QString());
    const QImage large = frame.icon.pixmap(QSize(180, 180), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
    const auto alpha = [&large](double x, double y) {
        return qAlpha(large.pixel(static_cast<int>(x * 10), static_cast<int>(y * 10)));
    };
    const double x = 14.25;
    const double top = 18 - 1.4 - 5.0;
    EXPECT_GT(alpha(x, top - 0.45), 128) << "past the end, inside the cap";
    // The corner lies 0.55 points out both ways, about 0.78 from the bar's end, and so outside a
    // cap of radius 0.625. A square end reaching 0.625 both ways would cover it.
    EXPECT_EQ(alpha(x + 0.55, top - 0.55), 0) << "the corner a square end fills";
    EXPECT_EQ(alpha(x, top - 0.75), 0) << "beyond the cap";
}

// On a panel drawn at twice the density the frames must show the same
// picture, only finer.
TEST_F(MenuBarIconTest, FramesKeepTheirPictureAtEveryDensity) {
    const auto base = icon->image(false, false, QString());
    ASSERT_TRUE(base.has_value());
    const auto frame = MenuBarIcon::frame(base, MenuBarIcon::kFrameHeights[0], QString());
    QImage dense(QSize(36, 36), QImage::Format_ARGB32_Premultiplied);
    // With a ratio of 2 the painter's coordinates run from 0 to 18 over the 36 pixels, so the icon
    // is asked to paint 18 points on a dense surface.
    dense.setDevicePixelRatio(2);
    dense.fill(Qt::transparent);
    {
        // The painter lives in a block of its own so that it has finished before the pixels are
        // read.
        QPainter painter(&dense);
        frame.icon.paint(&painter, QRect(0, 0, 18, 18));
    }
    const QImage plain = render(frame).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    int differing = 0;
    for (int y = 0; y < 36; ++y) {
        // Alpha is compared in four bands of 64: 10 and 50 count as equal, 60 and 70 do not. Edge
        // pixels can fall either side of a band's limit, hence the allowance of fewer than 20
        // among 1296.
        for (int x = 0; x < 36; ++x) differing += qAlpha(dense.pixel(x, y)) / 64 != qAlpha(plain.pixel(x, y)) / 64;
    }
    EXPECT_LT(differing, 20) << "the mark is drawn whole, not a corner of it enlarged";
}

// A panel draws the icon as it is: every drawn pixel, the artwork's and the
// bars', takes the ink, and a new ink redraws what is shown.
TEST_F(MenuBarIconTest, DrawsEverythingInTheInk) {
    const QColor light(0xEC, 0xF5, 0xFC);
    struct Case {
        const char* name;
        State state;
        bool hasUpdate;
        double x, y;  // a point of ink, in points
    };
    const Case cases[] = {
        {"the mark", State::idle, false, 5.6, 14.8},
        {"the still bars", State::streamOpen, false, 14.25, 14.0},
        {"the update dot", State::idle, true, 15.4, 3.4},
        {"a moving bar", State::signal, false, 14.25, 18 - 1.4 - 2.0},
    };
    for (const auto& c : cases) {
        // Black first, since the case before left the light ink set and setting the same ink again
        // draws nothing.
        icon->setInk(QColor(Qt::black));
        icon->update(c.state, c.hasUpdate, false);
        const auto before = button->images.size();
        icon->setInk(light);
        ASSERT_EQ(button->images.size(), before + 1) << c.name << ": drawn again at once";
        ASSERT_TRUE(button->images.back().has_value()) << c.name;
        const QImage pixels = render(*button->images.back());
        const QColor seen = pixels.pixelColor(static_cast<int>(c.x * kScale), static_cast<int>(c.y * kScale));
        EXPECT_EQ(seen.alpha(), 255) << c.name;
        EXPECT_EQ(seen.rgb(), light.rgb()) << c.name << " is " << seen.name().toStdString();
        EXPECT_EQ(icon->frames().size(), c.state == State::signal ? 4U : 0U) << c.name;
        // The other frames are sampled too, at the mark: each was rebuilt in the new ink, or the
        // next step would bring the old one back.
        for (const auto& frame : icon->frames()) {
            EXPECT_EQ(render(frame).pixelColor(static_cast<int>(5.6 * kScale), static_cast<int>(14.8 * kScale)).rgb(),
                      light.rgb())
                << c.name << ": every frame";
        }
    }
    const auto shown = button->images.size();
    icon->setInk(light);
    EXPECT_EQ(button->images.size(), shown) << "the same ink draws nothing new";
}

// Theme settings are the application's; each test leaves them as it found them.
class ThemeSettings {
public:
    ThemeSettings() : searchPaths_(QIcon::themeSearchPaths()), name_(QIcon::themeName()) {}
    // Runs also when an ASSERT leaves the test early, so the settings do not leak into later
    // tests.
    ~ThemeSettings() {
        QIcon::setThemeSearchPaths(searchPaths_);
        QIcon::setThemeName(name_);
    }

private:
    QStringList searchPaths_;
    QString name_;
};

// The symbolic icons a tray host may show instead are the pictures the
// program draws — the artwork and every animation frame — in filled shapes
// only (a host recolours fills; a stroke would stay black or turn into a
// filled triangle).
TEST(MenuBarSymbolicIcons, ShowTheProgramsPicturesInFillsOnly) {
    // Four pixels to a point of the 18-point artwork.
    constexpr int kSide = 72;
    const auto drawSvg = [](const QString& path) {
        QImage image(QSize(kSide, kSide), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QSvgRenderer renderer(path);
        EXPECT_TRUE(renderer.isValid()) << path.toStdString();
        QPainter painter(&image);
        renderer.render(&painter);
        return image;
    };
    const auto compare = [&drawSvg](const QString& name, const QImage& expected) {
        const QString symbolic = QStringLiteral(VANTREL_STATUS_ICONS "/") + name + QStringLiteral(".svg");
        QFile file(symbolic);
        // An ASSERT in a lambda leaves only the lambda, so the other icons are still compared
        // after one file fails to open.
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << symbolic.toStdString();
        const QString text = QString::fromUtf8(file.readAll());
        EXPECT_FALSE(text.contains(QStringLiteral("stroke"))) << name.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("ColorScheme-Text"))) << name.toStdString();
        const QImage drawn = drawSvg(symbolic);
        int inked = 0;
        int differing = 0;
        for (int y = 0; y < kSide; ++y) {
            for (int x = 0; x < kSide; ++x) {
                const int a = qAlpha(expected.pixel(x, y));
                inked += a > 128;
                // Counts a pixel only when its alpha is off by more than 96 of 255, which lets
                // ordinary edge smoothing pass.
                differing += std::abs(a - qAlpha(drawn.pixel(x, y))) > 96;
            }
        }
        // Antialiased edges may differ a little, a pixel here and there a lot;
        // a bar a point too short is some twenty pixels.
        EXPECT_LE(differing, inked / 200) << name.toStdString() << ": " << differing << " of " << inked;
    };
    // Made without a button, as only images are asked of it and nothing is shown.
    const auto icon = MenuBarIcon::make({});
    for (const bool update : {false, true}) {
        for (const bool playing : {false, true}) {
            const QString artwork = QStringLiteral(VANTREL_MENUBAR_ARTWORK "/VantrelMenu") +
                                    (playing ? QStringLiteral("Playing") : QString()) +
                                    (update ? QStringLiteral("Update") : QString()) + QStringLiteral("Template.svg");
            compare(MenuBarIcon::themedName(playing, update), drawSvg(artwork));
        }
        // Frames are built on the image without still bars, with or without the dot, and each has
        // an installed icon for both.
        const auto base = icon->image(false, update, QString());
        for (std::size_t f = 0; f < MenuBarIcon::kFrameHeights.size(); ++f) {
            const auto frame = MenuBarIcon::frame(base, MenuBarIcon::kFrameHeights[f], QString());
            compare(MenuBarIcon::themedFrameName(f, update),
                    frame.icon.pixmap(QSize(kSide, kSide), 1.0).toImage().convertToFormat(QImage::Format_ARGB32));
        }
    }
}

// The still images name their symbolic icon only where the desktop's icon
// theme has it: a host told a name it cannot find shows nothing.
TEST_F(MenuBarIconTest, NamesTheThemedIconOnlyWhereTheDesktopHasIt) {
    TemporaryHome home;
    const QString label = QStringLiteral("Vantrel");
    EXPECT_TRUE(icon->image(false, false, label)->icon.name().isEmpty());
    icon->update(State::signal, true, false);
    for (const auto& frame : icon->frames()) EXPECT_TRUE(frame.icon.name().isEmpty()) << "no frame installed";

    // The empty name serves only to find the folder, which must exist because copy_file does not
    // create it.
    const auto folder = home.data() / MenuBarIcon::themedPath(QString()).toStdString();
    std::filesystem::create_directories(folder.parent_path());
    const auto install = [&home](const QString& name) {
        std::filesystem::copy_file(std::string(VANTREL_STATUS_ICONS "/") + name.toStdString() + ".svg",
                                   home.data() / MenuBarIcon::themedPath(name).toStdString());
    };
    // Only the icons with the update dot are installed; those without it stay missing, so the
    // checks below see both outcomes in the same theme.
    for (const bool playing : {false, true}) install(MenuBarIcon::themedName(playing, true));
    for (std::size_t f = 0; f < MenuBarIcon::kFrameHeights.size(); ++f) install(MenuBarIcon::themedFrameName(f, true));
    EXPECT_EQ(icon->image(true, true, label)->icon.name(), QStringLiteral("vantrel-status-playing-update-symbolic"));
    EXPECT_EQ(icon->image(false, true, label)->icon.name(), QStringLiteral("vantrel-status-update-symbolic"));
    EXPECT_TRUE(icon->image(false, false, label)->icon.name().isEmpty()) << "not installed";
    icon->update(State::signal, true, false);
    ASSERT_EQ(icon->frames().size(), 4U);
    for (std::size_t f = 0; f < 4; ++f) {
        EXPECT_EQ(icon->frames()[f].icon.name(), QStringLiteral("vantrel-status-frame%1-update-symbolic").arg(f));
    }
    icon->update(State::signal, false, false);
    EXPECT_TRUE(icon->frames().front().icon.name().isEmpty()) << "not installed";
    // An open stream is drawn with the still bars and so takes the name of the playing image, not
    // one of a frame.
    icon->update(State::streamOpen, true, false);
    EXPECT_EQ(button->images.back()->icon.name(), QStringLiteral("vantrel-status-playing-update-symbolic"));
}

TEST_F(MenuBarIconTest, MissingArtworkFallsBackToTheDesktopsSymbolsOrNothing) {
    TemporaryHome home;
    // Declared after the home, so the theme settings are put back before the home is destroyed.
    ThemeSettings restored;
    // A second icon on the fixture's button. The fixture's own icon is never updated in this test,
    // so the recorded images all come from this one.
    const auto bare = MenuBarIcon::make(button, QStringLiteral("/nonexistent"));
    const QString label = QStringLiteral("Vantrel · No audio playing");

    // Points the search at a folder of the test's own, so that the symbols of the desktop running
    // the tests cannot turn up.
    QIcon::setThemeSearchPaths({QString::fromStdString((home.root() / "icons").string())});
    QIcon::setThemeName(QStringLiteral("empty"));
    bare->update(State::idle, false, false);
    ASSERT_FALSE(button->images.empty());
    EXPECT_FALSE(button->images.back().has_value()) << "no artwork and no symbol clears the image";

    // The theme holds a single symbol: the idle state finds its headphones, while an open stream
    // looks for another and clears the image again.
    const auto theme = home.root() / "icons" / "desk";
    std::filesystem::create_directories(theme / "scalable");
    std::ofstream(theme / "index.theme") << "[Icon Theme]\nName=desk\nDirectories=scalable\n\n"
                                            "[scalable]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n";
    std::ofstream(theme / "scalable" / "audio-headphones.svg")
        << "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'><rect width='16' height='16'/></svg>";
    QIcon::setThemeName(QStringLiteral("desk"));
    bare->update(State::idle, false, false);
    ASSERT_TRUE(button->images.back().has_value());
    EXPECT_TRUE(button->images.back()->icon.isMask());
    EXPECT_EQ(button->images.back()->accessibilityDescription, label);
    // The rectangle fills the whole symbol, so the middle of the 36-pixel picture must be opaque.
    EXPECT_EQ(qAlpha(render(*button->images.back()).pixel(18, 18)), 255) << "the theme's headphones";
    bare->update(State::streamOpen, false, false);
    EXPECT_FALSE(button->images.back().has_value()) << "the theme has no waveform";
}

}  // namespace
