#include "application/ui/PanelWindow.h"

#include <cctype>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QScreen>
#include <QShortcut>

#include "application/ui/AppIconProvider.h"
#include "application/ui/PanelModel.h"
#include "application/ui/SymbolIcons.h"
#include "application/ui/WindowActivation.h"
#include "application/ui/WindowPlacement.h"

PanelWindow::PanelWindow() {
    SymbolIcons::install();
    engine()->addImageProvider(QLatin1String(AppIconProvider::kName), new AppIconProvider);
    setResizeMode(QQuickView::SizeViewToRootObject);
    setColor(Qt::transparent);
    // The lists settle their heights after the first layout: a panel above
    // the icon (a bottom panel) keeps its lower edge on the icon.
    connect(this, &QWindow::heightChanged, this, [this] {
        if (open_ && !asWindow_) place(anchor_);
    });
}

PanelWindow::~PanelWindow() = default;

void PanelWindow::open(const MenuBarController::PopoverContent& content, QRect anchor, bool asWindow,
                       bool animates) {
    asWindow_ = asWindow;
    setFlags(asWindow ? Qt::Window : Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setTitle(QStringLiteral("Vantrel"));
    // A fresh view over a fresh model at every opening: which card is
    // expanded starts afresh.
    setSource(QUrl());
    engine()->clearComponentCache();
    delete panel_;
    panel_ = new PanelModel(content, animates, this);
    panel_->setDark(dark_);
    rootContext()->setContextProperty(QStringLiteral("panel"), panel_);
    setSource(QUrl(QStringLiteral("qrc:/panel/Panel.qml")));
    anchor_ = anchor;
    sinceFocusLoss_.invalidate();
    if (!asWindow) {
        place(anchor);
    } else if (!placedAsWindow_) {
        placeAsWindow(anchor);
    }
    placedAsWindow_ = asWindow;
    open_ = true;
    show();
    WindowActivation::bringForward(*this);
}

QKeySequence PanelWindow::shortcut(const AppDelegate::MenuItem& item) {
    if (item.keyEquivalent.size() != 1) return {};
    const char key = item.keyEquivalent[0];
    const bool shift = std::isupper(static_cast<unsigned char>(key)) != 0;
    return QKeySequence(QStringLiteral("Ctrl+") + (shift ? QStringLiteral("Shift+") : QString()) +
                        QChar::fromLatin1(static_cast<char>(std::toupper(static_cast<unsigned char>(key)))));
}

void PanelWindow::setEditMenu(const AppDelegate::Menu& menu) {
    for (const auto& item : menu.items) {
        if (item.isSeparator()) continue;
        const QByteArray action = QByteArray::fromStdString(item.action);
        auto* shortcut = new QShortcut(PanelWindow::shortcut(item), this);
        connect(shortcut, &QShortcut::activated, this, [action] {
            // The focused control answers it, as a responder chain would;
            // a control without the action ignores it.
            if (QObject* focus = QGuiApplication::focusObject()) QMetaObject::invokeMethod(focus, action.constData());
        });
    }
}

void PanelWindow::close() {
    if (!open_) return;
    open_ = false;
    // The models behind the view may go before the window does.
    if (panel_) panel_->detach();
    hide();
    if (onClose) onClose();
}

bool PanelWindow::justLostFocus() const {
    return !open_ && sinceFocusLoss_.isValid() && sinceFocusLoss_.elapsed() < kFocusLossGraceMilliseconds;
}

void PanelWindow::setDark(bool dark) {
    dark_ = dark;
    if (panel_) panel_->setDark(dark);
}

void PanelWindow::place(QRect anchor) {
    const QPoint at = anchor.isValid() && !anchor.isEmpty() ? anchor.center() : QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(at);
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    const QSize size = this->size().isEmpty() ? QSize(416, 200) : this->size();
    // Under the icon, or above it when the icon sits in the lower half (a
    // bottom panel).
    const bool above = at.y() > area.center().y();
    int x = at.x() - size.width() / 2;
    // right() and bottom() are the last pixel inside, not the edge.
    int y = above ? (anchor.isValid() ? anchor.top() : at.y()) - size.height()
                  : (anchor.isValid() ? anchor.bottom() + 1 : at.y());
    x = std::clamp(x, area.left(), std::max(area.left(), area.left() + area.width() - size.width()));
    y = std::clamp(y, area.top(), std::max(area.top(), area.top() + area.height() - size.height()));
    setPosition(x, y);
}

// Placed once: a window the person moved opens where they left it.
void PanelWindow::placeAsWindow(QRect anchor) {
    const QRect other = besideWindow ? besideWindow() : QRect();
    if (other.isEmpty()) {
        place(anchor);
        return;
    }
    QScreen* screen = QGuiApplication::screenAt(other.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    // Frame beside frame; its own frame is not known before it first shows, and the gap takes it.
    const QPoint at = WindowPlacement::beside(other, size().isEmpty() ? QSize(416, 200) : size(), area);
    setFramePosition(at);
    firstPlacement_ = std::pair(at, other);
}

void PanelWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && !asWindow_) {
        close();
        return;
    }
    QQuickView::keyPressEvent(event);
}

bool PanelWindow::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::Expose:
            if (firstPlacement_ && isExposed()) {
                const auto [at, other] = *firstPlacement_;
                const QRect now = besideWindow ? besideWindow() : QRect();
                if (asWindow_ && framePosition() == at && !now.isEmpty() && now != other) placeAsWindow(anchor_);
                firstPlacement_.reset();  // once
            }
            break;
        case QEvent::FocusOut:
            // Transient: clicking elsewhere closes it, as a popover does.
            if (!asWindow_ && open_) {
                sinceFocusLoss_.start();
                close();
            }
            break;
        case QEvent::Close:
            open_ = false;
            if (panel_) panel_->detach();
            if (onClose) onClose();
            break;
        default: break;
    }
    return QQuickView::event(event);
}
