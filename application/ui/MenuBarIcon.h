#pragma once
// MenuBarIcon: the status button's image and tooltip. It shows whether sound
// plays (three level bars animate while it really does), whether an update
// is available, and honours the user's wish for less motion. Static images
// are the program's template artwork; animation frames are the non-playing
// image with the bars drawn over it.
//
// Everything is drawn in one ink, the panel's foreground colour, which the
// tray sets (black until then), with a halo where that colour is a guess. Each image and frame also names the themed
// symbolic icon of its picture ("vantrel-status-symbolic",
// "vantrel-status-frame0-symbolic", ...) where the desktop's icon theme has
// it, for tray hosts that show an icon by name and recolour symbolic ones
// to their own foreground.
//
// Main thread only. Held by shared_ptr; the animation timer holds it weakly.
// While nothing plays (or motion is reduced) no timer runs.

#include <QColor>
#include <QSize>
#include <QString>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "application/menubar/AudioPlaybackState.h"
#include "application/ui/DrawnIconEngine.h"
#include "application/ui/StatusButton.h"
#include "platform/dispatch/Timer.h"

class MenuBarIcon : public std::enable_shared_from_this<MenuBarIcon> {
public:
    static constexpr double kFrameInterval = 0.17;
    static constexpr double kFrameTolerance = 0.025;
    using BarHeights = std::array<double, 3>;
    /// Bar heights of the four animation frames, in points.
    static constexpr std::array<BarHeights, 4> kFrameHeights{
        {{2.0, 5.0, 3.0}, {4.5, 2.5, 4.0}, {3.0, 4.5, 2.0}, {2.0, 3.5, 5.0}}};

    /// `resources` is the folder of the template images (the program's own
    /// by default).
    static std::shared_ptr<MenuBarIcon> make(std::weak_ptr<StatusButton> button,
                                             QString resources = QStringLiteral(":/menubar"));
    ~MenuBarIcon();
    MenuBarIcon(const MenuBarIcon&) = delete;
    MenuBarIcon& operator=(const MenuBarIcon&) = delete;

    void update(AudioPlaybackState playback, bool hasUpdate, bool reduceMotion);
    /// Ends the animation; the image shown stays.
    void stop();
    /// Draws from now on in `ink`; what is shown is drawn again in it.
    void setInk(const IconInk& ink);
    const IconInk& ink() const { return ink_; }

    /// The template image for the state, or the desktop's symbol when the
    /// artwork is missing, or nothing.
    std::optional<StatusImage> image(bool isPlaying, bool hasUpdate, const QString& label) const;
    /// `base` with the three level bars over it, all in `ink`, naming the
    /// themed icon `themedName` (or none).
    static StatusImage frame(const std::optional<StatusImage>& base, const BarHeights& heights, const QString& label,
                             const IconInk& ink = {}, const QString& themedName = {});
    /// The themed symbolic icons with the still images' and the frames'
    /// pictures, and where the desktop's icon theme keeps them (under a
    /// data folder's "icons").
    static QString themedName(bool isPlaying, bool hasUpdate);
    static QString themedFrameName(std::size_t frame, bool hasUpdate);
    static QString themedPath(const QString& name);
    void advance();

    QSize size() const { return {18, 18}; }
    const std::vector<StatusImage>& frames() const { return frames_; }
    int frameIndex() const { return frameIndex_; }
    const std::shared_ptr<Timer>& timerForTesting() const { return timer_; }

private:
    MenuBarIcon(std::weak_ptr<StatusButton> button, QString resources)
        : button_(std::move(button)), resources_(std::move(resources)) {}

    struct Shown {
        AudioPlaybackState playback;
        bool hasUpdate;
        bool reduceMotion;
    };

    std::weak_ptr<StatusButton> button_;
    const QString resources_;
    IconInk ink_;
    std::optional<Shown> shown_;
    std::vector<StatusImage> frames_;
    int frameIndex_ = 0;
    std::shared_ptr<Timer> timer_;
};
