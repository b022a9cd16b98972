#pragma once
// PanelWindow: the popover on the desktop — a frameless Qt Quick window that
// opens under the tray icon (above it on a bottom panel), takes the focus,
// and closes when it loses the focus or on Escape. A new root view is built
// at every opening, so the view's own state starts afresh. Where no tray
// exists it is an ordinary window, which stays until closed and which the
// window manager moves: it first opens beside the platform's own window.
//
// Main thread only.

#include <QElapsedTimer>
#include <QQuickView>
#include <functional>
#include <optional>
#include <utility>

#include "application/launch/AppDelegate.h"
#include "application/menubar/MenuBarController.h"

class PanelModel;

class PanelWindow : public QQuickView {
public:
    PanelWindow();
    ~PanelWindow() override;

    /// Shows a fresh view over `content`; `anchor` is the tray icon's place
    /// on the screen (empty when unknown: the pointer's place is used).
    /// `animates` is false when the user asked for less motion.
    void open(const MenuBarController::PopoverContent& content, QRect anchor, bool asWindow, bool animates = true);
    /// The model the current view draws, while one is open.
    PanelModel* panelModel() const { return panel_; }
    void close();
    /// The palette's dark column, for the open view and the next ones.
    void setDark(bool dark);
    /// Shown, and not minimized: a minimized window is visible to Qt, but
    /// the person cannot see it, and opening it again brings it back.
    bool isOpen() const { return isVisible() && !windowStates().testFlag(Qt::WindowMinimized); }

    /// The Edit menu's shortcuts, sent to whatever control has the focus
    /// (a text field copies, pastes, ...).
    void setEditMenu(const AppDelegate::Menu& menu);
    static QKeySequence shortcut(const AppDelegate::MenuItem& item);

    /// Called once per close, whatever closed it.
    std::function<void()> onClose;
    /// As a window, the panel first opens beside the frame this gives (the
    /// platform's own window; empty while none is shown) rather than over
    /// it, and from then on where the person left it. A window manager may
    /// place that window only as it maps it, after the panel was placed: the
    /// panel follows once, as it is first exposed, unless it was moved.
    std::function<QRect()> besideWindow;

    /// The panel closed a moment ago because the focus went elsewhere. A
    /// click on the tray icon while the panel is open takes the focus
    /// first; that click is meant to close the panel, not to open it again.
    bool justLostFocus() const;
    static constexpr qint64 kFocusLossGraceMilliseconds = 400;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    void place(QRect anchor);
    void placeAsWindow(QRect anchor);

    PanelModel* panel_ = nullptr;
    QRect anchor_;
    bool asWindow_ = false;
    bool placedAsWindow_ = false;  // opened as a window since it last opened under the icon
    /// Where the panel was first placed as a window, and beside what, until
    /// it is first exposed.
    std::optional<std::pair<QPoint, QRect>> firstPlacement_;
    bool open_ = false;
    QElapsedTimer sinceFocusLoss_;
    bool dark_ = false;
};
