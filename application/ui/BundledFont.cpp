#include "application/ui/BundledFont.h"

#include <QFontDatabase>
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
        return all;
    }();
    return installed;
}

}  // namespace BundledFont
