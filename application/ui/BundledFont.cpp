#include "application/ui/BundledFont.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QStringList>

#include "platform/foundation/SystemLog.h"

namespace BundledFont {

bool install() {
    static const bool installed = [] {
        bool all = true;
        for (const char* face : {"Regular", "Medium", "SemiBold"}) {
            const QString path = QStringLiteral(":/fonts/Inter-%1.otf").arg(QLatin1String(face));
            const int id = QFontDatabase::addApplicationFont(path);
            if (id < 0 || !QFontDatabase::applicationFontFamilies(id).contains(QLatin1String(kFamily))) {
                SystemLog::log("[launch] The font " + path.toStdString() +
                               " could not be loaded; the panel uses the desktop's font");
                all = false;
            }
        }
        if (all) {
            // The application's font, not only the panel's: menus and tool
            // tips open as popups of their own and take their font from it.
            QFont font = QGuiApplication::font();
            font.setFamilies({QString::fromLatin1(kFamily)});
            QGuiApplication::setFont(font);
        }
        return all;
    }();
    return installed;
}

}  // namespace BundledFont
