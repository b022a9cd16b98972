/*
 * Hands each visible top-level window except the excluded one to the single-window overload, which
 * restores it before raising it and requesting focus.
 */
#include "application/ui/WindowActivation.h"

#include <QGuiApplication>
#include <QWindow>

void WindowActivation::bringForward(const QWindow* except) {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->isVisible() && window != except) bringForward(*window);
    }
}

void WindowActivation::bringForward(QWindow& window) {
    if (window.windowStates().testFlag(Qt::WindowMinimized)) {
        // Only this bit is cleared, so a window both minimized and maximized returns maximized.
        window.setWindowStates(window.windowStates() & ~Qt::WindowMinimized);
    }
    if (QGuiApplication::platformName() != QStringLiteral("offscreen")) window.raise();  // offscreen warns instead
    window.requestActivate();
}
