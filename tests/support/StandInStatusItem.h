#pragma once
// The menu-bar controller's status item as a recording stand-in, for tests
// and test programs that run the controller without a tray.

#include <functional>
#include <vector>

#include "application/menubar/MenuBarController.h"

// The status item as a recording stand-in: the popover shows when asked
// (unless told it cannot), and closing it by any path reports the close.
class StandInStatusItem : public MenuBarController::StatusItem {
public:
    struct Icon {
        AudioPlaybackState playback;
        bool hasUpdate;
        bool reduceMotion;
        bool operator==(const Icon&) const = default;
    };

    bool hasButton() const override { return button; }
    void updateIcon(AudioPlaybackState playback, bool hasUpdate, bool reduce) override {
        icons.push_back({playback, hasUpdate, reduce});
    }
    void stopIcon() override {
        ++iconStops;
        if (whenIconStops) whenIconStops();
    }
    bool reduceMotion() const override { return reduceMotionSetting; }
    bool isPopoverShown() const override { return shown; }
    void showPopover(const MenuBarController::PopoverContent& given, bool animates) override {
        ++shows;
        content = given;
        animated = animates;
        shown = canShow;
    }
    void closePopover() override {
        if (!shown) return;
        shown = false;
        if (onPopoverClose) onPopoverClose();
    }
    bool popoverIsWindow() const override { return asWindow; }

    std::function<void()> whenIconStops;
    bool button = true;
    bool canShow = true;
    bool reduceMotionSetting = false;
    bool asWindow = false;  // as where the desktop has no tray
    bool shown = false;
    bool animated = false;
    int shows = 0;
    int iconStops = 0;
    std::vector<Icon> icons;
    MenuBarController::PopoverContent content;
};
