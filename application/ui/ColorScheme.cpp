/*
 * Settles light or dark from two sources. The portal callback stores the desktop's wish in
 * desktop_, and dark() asks the user defaults first, falling back on that stored wish. A changed
 * wish fires onDesktopChange, and onChange as well when it alters the answer of dark().
 */
#include "application/ui/ColorScheme.h"

#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"

ColorScheme::ColorScheme(QObject* parent)
    : QObject(parent), portal_(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme")) {
    portal_.onValue = [this](const QVariant& value) {
        const auto wish = fromColorScheme(value);
        if (wish == desktop_) return;
        // Taken before desktop_ is overwritten, because dark() reads it. With the setting at
        // "dark", a wish going from 1 to 2 leaves dark() true, so onChange stays silent.
        const bool wasDark = dark();
        desktop_ = wish;
        if (onDesktopChange) onDesktopChange();
        if (dark() != wasDark && onChange) onChange();
    };
}

bool ColorScheme::dark() const {
    if (const auto setting = UserDefaults::standard().object(kDefaultsKey)) {
        const std::string* text = setting->string();
        if (text && *text == "dark") return true;
        if (text && *text == "light") return false;
        const std::string shown = text ? "\"" + *text + "\"" : std::string("not a text");
        // A usable value does not clear reported_, so "blue", then "dark", then "blue" again is
        // logged once.
        if (reported_ != shown) {
            reported_ = shown;
            SystemLog::log(std::string("[launch] The setting ") + kDefaultsKey + " is " + shown +
                           ", neither \"light\" nor \"dark\"; following the desktop");
        }
    }
    return desktop_.value_or(false);
}

std::optional<bool> ColorScheme::fromColorScheme(const QVariant& value) {
    // The portal sends an unsigned 32-bit number; anything else says nothing.
    switch (value.userType()) {
        case QMetaType::UInt:
        case QMetaType::Int:
        case QMetaType::ULongLong:
        case QMetaType::LongLong: break;
        default: return std::nullopt;
    }
    switch (value.toLongLong()) {
        case 1: return true;
        case 2: return false;
        default: return std::nullopt;
    }
}
