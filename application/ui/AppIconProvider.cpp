/*
 * Percent-decodes the id, reads an absolute path as an image file and another name as a theme
 * icon, and draws the generic icon when that yields no pixmap.
 */
#include "application/ui/AppIconProvider.h"

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QUrl>

#include "application/ui/SymbolIcons.h"

namespace {

// Names are looked up in the program's theme first, whose symbols are no
// application's icon.
bool isOurs(const QString& name) {
    const QString theme = QStringLiteral(":/icons/") + QLatin1String(SymbolIcons::kThemeName);
    return QFile::exists(theme + QStringLiteral("/symbols/") + name + QStringLiteral(".svg")) ||
           QFile::exists(theme + QStringLiteral("/apps/") + name + QStringLiteral(".svg"));
}

}  // namespace

QPixmap AppIconProvider::requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) {
    const QString name = QUrl::fromPercentEncoding(id.toUtf8());
    const QSize extent = requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(32, 32);
    QPixmap pixmap;
    if (QDir::isAbsolutePath(name)) {
        pixmap = QIcon(name).pixmap(extent);
    } else if (!name.isEmpty() && !isOurs(name)) {
        // A name found in the program's own theme skips this, so its pixmap stays null and becomes
        // the generic icon below.
        pixmap = QIcon::fromTheme(name).pixmap(extent);
    }
    if (pixmap.isNull()) pixmap = QIcon(SymbolIcons::genericAppIconPath()).pixmap(extent);
    // Reports the pixmap's real size, which can be smaller than the extent asked for.
    if (size) *size = pixmap.size();
    return pixmap;
}
