// The program's icon theme: every symbol the popover names is drawn by an
// icon of its own, found through the theme as the views look it up, and
// every application icon the workspace names has its image.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstring>
#include <map>

#include "application/systemoutput/OutputRow.h"
#include "application/ui/AppIconProvider.h"
#include "application/ui/SymbolIcons.h"

namespace {

// Theme settings are the application's; each test leaves them as it found them.
class ThemeSettings {
public:
    ThemeSettings()
        : searchPaths_(QIcon::themeSearchPaths()), name_(QIcon::themeName()), fallback_(QIcon::fallbackThemeName()) {}
    ~ThemeSettings() {
        QIcon::setThemeSearchPaths(searchPaths_);
        QIcon::setThemeName(name_);
        QIcon::setFallbackThemeName(fallback_);
    }

private:
    QStringList searchPaths_;
    QString name_;
    QString fallback_;
};

int opaquePixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) count += qAlpha(image.pixel(x, y)) > 128 ? 1 : 0;
    }
    return count;
}

TEST(SymbolIcons, EverySymbolInTheTableIsDrawnByTheTheme) {
    ThemeSettings restored;
    SymbolIcons::install();
    for (const auto& [symbol, file] : SymbolIcons::table()) {
        const QString name = SymbolIcons::iconName(QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size())));
        EXPECT_EQ(name.toStdString(), file) << symbol;
        const QIcon icon = QIcon::fromTheme(name);
        ASSERT_FALSE(icon.isNull()) << symbol;
        const QImage image = icon.pixmap(16, 16).toImage();
        // A glyph, not an empty square nor a filled one.
        const int opaque = opaquePixels(image);
        EXPECT_GT(opaque, 10) << symbol;
        EXPECT_LT(opaque, 16 * 16 - 10) << symbol;
    }
}

TEST(SymbolIcons, TheSymbolsOfDevicesAndMarksAreAllInTheTable) {
    using Transport = AudioDevice::Transport;
    std::vector<std::string> symbols{"checkmark.circle.fill", "bookmark", "circle", "speaker.wave.2.fill",
                                     "chevron.down", "chevron.up", "chevron.right", "ellipsis.circle",
                                     "arrow.turn.down.right", "exclamationmark.circle", "speaker", "app"};
    for (const auto transport : {Transport::builtIn, Transport::bluetooth, Transport::bluetoothLE, Transport::usb,
                                 Transport::hdmi, Transport::displayPort, Transport::airPlay, Transport::aggregate,
                                 Transport::virtualDevice, Transport::other}) {
        for (const std::string name : {"Speakers", "AirPods Pro"}) symbols.emplace_back(OutputRow::symbolFor(transport, name));
    }
    const auto& table = SymbolIcons::table();
    for (const auto& symbol : symbols) {
        EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const auto& entry) { return entry.first == symbol; }))
            << symbol;
    }
    EXPECT_EQ(SymbolIcons::iconName(QStringLiteral("no.such.symbol")), "speaker-wave-2") << "a generic output";
}

// The views name symbols as the table does and let the model translate
// them: a file name of the theme written into a view would bypass the table,
// and a symbol the table lacks would quietly be drawn as a speaker.
TEST(SymbolIcons, TheViewsNameOnlySymbolsOfTheTable) {
    const auto& table = SymbolIcons::table();
    const auto inTable = [&](const std::string& symbol) {
        return std::any_of(table.begin(), table.end(), [&](const auto& entry) { return entry.first == symbol; });
    };
    const QRegularExpression symbolCall(QStringLiteral(R"(panel\.symbol\(([^)]*)\))"));
    const QRegularExpression literal(QStringLiteral(R"re("([^"]*)")re"));
    std::map<std::string, std::string> used;  // symbol -> the file that names it
    int files = 0;
    for (QDirIterator it(QStringLiteral(":/panel"), {QStringLiteral("*.qml")}); it.hasNext();) {
        const QString path = it.next();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        const QString source = QString::fromUtf8(file.readAll());
        ++files;
        for (auto call = symbolCall.globalMatch(source); call.hasNext();) {
            for (auto name = literal.globalMatch(call.next().captured(1)); name.hasNext();) {
                used.emplace(name.next().captured(1).toStdString(), path.toStdString());
            }
        }
        for (auto text = literal.globalMatch(source); text.hasNext();) {
            const std::string written = text.next().captured(1).toStdString();
            for (const auto& [symbol, iconFile] : table) {
                EXPECT_FALSE(written == iconFile && symbol != iconFile)
                    << path.toStdString() << " names the icon file \"" << written << "\" instead of the symbol \""
                    << symbol << '"';
            }
        }
    }
    ASSERT_GT(files, 0) << "no views in the resources";
    for (const auto& [symbol, path] : used) {
        EXPECT_TRUE(inTable(symbol)) << path << " names \"" << symbol << "\", which the table lacks";
        const QString icon = SymbolIcons::iconName(QString::fromStdString(symbol));
        EXPECT_TRUE(QFile::exists(QStringLiteral(":/icons/vantrel/symbols/") + icon + QStringLiteral(".svg")))
            << symbol << " maps to " << icon.toStdString() << ", which the theme lacks";
    }
    EXPECT_FALSE(used.empty()) << "the views name no symbol of their own";
}

TEST(SymbolIcons, ApplicationIconsKeepTheirColours) {
    for (const auto icon : SymbolIcons::appIcons()) {
        const QString source = SymbolIcons::appIconSource(QString::fromUtf8(icon.data(), static_cast<qsizetype>(icon.size())));
        const QImage image(source.mid(3));  // "qrc:/..." as a resource path ":/..."
        ASSERT_FALSE(image.isNull()) << icon;
        const QColor centre = image.pixelColor(image.width() / 4, image.height() / 2);
        EXPECT_NE(centre, QColor(Qt::black)) << icon << ": not a black mask";
        EXPECT_EQ(centre.alpha(), 255) << icon;
    }
    EXPECT_EQ(SymbolIcons::appIconSource(QString()), "qrc:/icons/vantrel/apps/app-application.svg");
}

// An application's icon the program has none of its own for is the
// desktop's: a name in the desktop's icon theme or an image file's absolute
// path, from its desktop entry; one that cannot be found (or that only the
// program's own theme has) is the generic application's.
TEST(SymbolIcons, OtherApplicationIconsAreTheDesktopsOrTheGenericOne) {
    SymbolIcons::install();
    EXPECT_EQ(SymbolIcons::appIconSource(QStringLiteral("org.example.Player")), "image://appicon/org.example.Player");
    const QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("my icon.svg"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(":/icons/vantrel/apps/app-music.svg"), file));
    const QString fromFile = SymbolIcons::appIconSource(file);
    ASSERT_TRUE(fromFile.startsWith(QStringLiteral("image://appicon/"))) << fromFile.toStdString();
    // A desktop theme with the player's icon.
    const QDir themes(folder.filePath(QStringLiteral("themes")));
    ASSERT_TRUE(themes.mkpath(QStringLiteral("desk/apps")));
    QFile index(themes.filePath(QStringLiteral("desk/index.theme")));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("[Icon Theme]\nName=Desk\nDirectories=apps\n\n[apps]\nSize=32\nType=Scalable\n");
    index.close();
    ASSERT_TRUE(QFile::copy(QStringLiteral(":/icons/vantrel/apps/app-music.svg"),
                            themes.filePath(QStringLiteral("desk/apps/org.example.Player.svg"))));
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString fallback = QIcon::fallbackThemeName();
    QIcon::setThemeSearchPaths(searchPaths + QStringList{themes.path()});
    QIcon::setFallbackThemeName(QStringLiteral("desk"));

    const auto pixelOf = [](const QImage& image) { return image.pixelColor(image.width() / 4, image.height() / 2); };
    const QSize size(48, 48);
    const QImage music = QIcon(QStringLiteral(":/icons/vantrel/apps/app-music.svg")).pixmap(size).toImage();
    const QImage generic = QIcon(SymbolIcons::genericAppIconPath()).pixmap(size).toImage();
    ASSERT_NE(pixelOf(music), pixelOf(generic)) << "the two icons must tell apart";

    struct Case {
        QString id;  // what the view asks the provider for
        QColor expected;
        const char* why;
    };
    const Case cases[] = {
        {fromFile.mid(int(std::strlen("image://appicon/"))), pixelOf(music), "an image file"},
        {QStringLiteral("org.example.Player"), pixelOf(music), "a name in the desktop's theme"},
        {QStringLiteral("app-music"), pixelOf(generic), "a name only the program's own theme has"},
        {QStringLiteral("no-such-icon-anywhere"), pixelOf(generic), "a name no theme has"},
        {QStringLiteral("%2Fno%2Fsuch%2Ffile.png"), pixelOf(generic), "a file that is not there"},
    };
    AppIconProvider provider;
    for (const auto& c : cases) {
        QSize given;
        const QPixmap pixmap = provider.requestPixmap(c.id, &given, size);
        ASSERT_FALSE(pixmap.isNull()) << c.why;
        EXPECT_EQ(given, pixmap.size()) << c.why;
        EXPECT_EQ(pixmap.size(), size) << c.why;
        EXPECT_EQ(pixelOf(pixmap.toImage()), c.expected) << c.why;
    }
    QIcon::setThemeSearchPaths(searchPaths);
    QIcon::setFallbackThemeName(fallback);
}

}  // namespace
