#pragma once
// AppOutputPopoverState: the whole content of the popover as one value — the
// applications with their outputs, volumes and notices, the output devices,
// the system output, an available update and whether the user's choices
// could be saved — and the two questions the views ask of it: where an
// application plays, and how an output relates to an application.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

/// An application's icon. Icons are objects: two are the same only when
/// they are one object, as images are compared on the desktop.
struct AppIcon {
    std::string name;
};

struct AppOutputPopoverState {
    using UIDs = std::set<std::string>;

    struct Output {
        std::string id;  // device UID
        std::string name;
        std::string symbol;  // a symbol image's name
        bool isVirtual = false;
        bool operator==(const Output&) const = default;
    };

    /// Why a reduced volume is not in effect.
    enum class VolumeNotice { allowAccess, requestingAccess, openSettings, notApplied };

    struct App {
        std::string id;  // bundle identifier
        std::string name;
        std::shared_ptr<const AppIcon> icon;
        bool playing = false;
        UIDs selections;   // saved outputs, connected or not
        UIDs liveOutputs;  // what its route plays on now
        std::vector<Output> offline;  // saved outputs not connected
        std::optional<std::string> status;
        float volume = 1.0F;
        std::optional<VolumeNotice> volumeNotice;
        bool operator==(const App&) const = default;  // icons by identity
    };

    /// How one output relates to one application.
    enum class OutputMark { currentSystem, currentSelected, notSelected, selected, saved, savedOffline };

    std::vector<App> apps;
    std::vector<Output> outputs;
    UIDs systemOutputs;
    std::string systemName = "System output";
    std::optional<std::string> updateVersion;
    /// Why the settings could not be written, while choices are unsaved.
    std::optional<std::string> unsavedReason;

    bool operator==(const AppOutputPopoverState&) const = default;

    /// The short text on an app's card: "<n> outputs", the one device's
    /// name, or systemName.
    std::string destination(const App& app) const;
    OutputMark outputMark(const Output& output, const App& app) const;

    /// What a volume notice says under the app volume.
    static std::string noticeText(VolumeNotice notice);
    /// "Your choices could not be saved: " and the reason.
    static std::string unsavedNotice(const std::string& reason);
};
