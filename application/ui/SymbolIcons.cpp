/*
 * Turns the interface's names into theme icon names or image addresses. install() puts the
 * resource theme ahead of the desktop's, and the names from iconName() are meant to be looked up
 * there. appIconSource() goes round the theme and returns a complete address, either of a resource
 * or of the image provider. Both lookups search small static lists from the front.
 */
#include "application/ui/SymbolIcons.h"

#include <QIcon>
#include <QUrl>
#include <algorithm>

#include "application/ui/AppIconProvider.h"

namespace SymbolIcons {

namespace {
constexpr std::string_view kFallbackIcon = "speaker-wave-2";
constexpr std::string_view kGenericApp = "application";
}  // namespace

void install() {
    QStringList paths = QIcon::themeSearchPaths();
    // The check keeps a repeated call from adding the path twice.
    if (!paths.contains(QStringLiteral(":/icons"))) paths.prepend(QStringLiteral(":/icons"));
    QIcon::setThemeSearchPaths(paths);
    // The desktop's own theme still answers for names ours lacks.
    const QString desktop = QIcon::themeName();
    // Has to read the name before it is replaced below. On a second call it is already the
    // program's own, and making that the fallback would lose the desktop's theme.
    if (!desktop.isEmpty() && desktop != QLatin1String(kThemeName)) QIcon::setFallbackThemeName(desktop);
    QIcon::setThemeName(QString::fromLatin1(kThemeName));
}

const std::vector<std::pair<std::string_view, std::string_view>>& table() {
    static const std::vector<std::pair<std::string_view, std::string_view>> symbols{
        // Devices.
        {"laptopcomputer", "laptopcomputer"},
        {"airpodspro", "airpodspro"},
        {"headphones", "headphones"},
        {"speaker", "speaker"},
        {"speaker.wave.2", "speaker-wave-2"},
        {"display", "display"},
        {"airplayaudio", "airplayaudio"},
        {"waveform", "waveform"},
        // Marks of a device row.
        {"checkmark.circle.fill", "checkmark-circle-fill"},
        {"bookmark", "bookmark"},
        {"circle", "circle"},
        {"speaker.wave.2.fill", "speaker-wave-2-fill"},
        {"arrow.turn.down.right", "arrow-turn-down-right"},
        // Disclosure, menus and messages.
        {"chevron.down", "chevron-down"},
        {"chevron.up", "chevron-up"},
        {"chevron.right", "chevron-right"},
        {"ellipsis.circle", "ellipsis-circle"},
        {"exclamationmark.circle", "exclamationmark-circle"},
        {"app", "app"},
    };
    return symbols;
}

QString iconName(const QString& symbol) {
    const std::string key = symbol.toStdString();
    const auto& symbols = table();
    const auto it = std::find_if(symbols.begin(), symbols.end(), [&](const auto& entry) { return entry.first == key; });
    // For example, "speaker.wave.2" gives "speaker-wave-2", and so does a name that is not in the
    // table.
    const std::string_view name = it != symbols.end() ? it->second : kFallbackIcon;
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

const std::vector<std::string_view>& appIcons() {
    static const std::vector<std::string_view> icons{"music", "browser", "video", "editor", kGenericApp};
    return icons;
}

QString appIconSource(const QString& icon) {
    const std::string key = icon.toStdString();
    const auto& icons = appIcons();
    if (std::find(icons.begin(), icons.end(), key) != icons.end()) {
        // "music" gives "qrc:/icons/vantrel/apps/app-music.svg". A name added to appIcons()
        // therefore needs a resource file of the matching name.
        return QStringLiteral("qrc:/icons/vantrel/apps/app-") + icon + QStringLiteral(".svg");
    }
    // The path already starts with a colon, so "qrc" alone in front makes it a full address.
    if (icon.isEmpty()) return QStringLiteral("qrc") + genericAppIconPath();
    // Encoding keeps the name in one path segment: "a/b" becomes "a%2Fb".
    return QStringLiteral("image://") + QLatin1String(AppIconProvider::kName) + QLatin1Char('/') +
           QString::fromLatin1(QUrl::toPercentEncoding(icon));
}

QString genericAppIconPath() {
    return QStringLiteral(":/icons/vantrel/apps/app-") +
           QString::fromLatin1(kGenericApp.data(), static_cast<qsizetype>(kGenericApp.size())) + QStringLiteral(".svg");
}

}  // namespace SymbolIcons
