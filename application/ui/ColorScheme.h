#pragma once
// ColorScheme: whether the popover draws in its dark palette. The program's
// setting "Appearance" ("light" or "dark") decides when it is set; otherwise
// the desktop's colour scheme does, as the desktop portal publishes it
// (org.freedesktop.appearance color-scheme: 1 prefers dark, 2 prefers light,
// 0 says nothing) and followed live. A desktop without a preference or
// without a portal gets the light palette. onChange announces a change of
// the desktop's scheme; the setting is read at every use, so a change of it
// shows at the next opening of the popover.
//
// Main thread only (the Qt main thread in the running program).

#include <QObject>
#include <QVariant>
#include <functional>
#include <optional>
#include <string>

#include "application/ui/PortalSetting.h"

class ColorScheme : public QObject {
public:
    static constexpr const char* kDefaultsKey = "Appearance";

    explicit ColorScheme(QObject* parent = nullptr);

    bool dark() const;
    std::function<void()> onChange;

    /// The desktop's own wish, whatever the setting says (the tray's icon
    /// sits on the desktop's panel, not in the popover), and its changes.
    std::optional<bool> desktopDark() const { return desktop_; }
    std::function<void()> onDesktopChange;

    /// The desktop's wish from the portal's value of "color-scheme": set
    /// when it prefers either.
    static std::optional<bool> fromColorScheme(const QVariant& value);

    /// Where the portal's answers arrive.
    PortalSetting& portalForTesting() { return portal_; }

private:
    PortalSetting portal_;
    std::optional<bool> desktop_;
    /// The last unusable setting that was reported, so that it is said once.
    mutable std::optional<std::string> reported_;
};
