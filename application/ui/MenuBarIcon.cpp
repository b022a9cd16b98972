/*
 * Shows the playback state on a status button, as a still picture or a looping animation. update()
 * ends the running animation, sets the tooltip, then hands over one image or builds the frames and
 * starts a timer whose ticks call advance(). image() prefers the SVG artwork in the resources
 * folder and falls back on a theme icon; frame() draws bars over such an image. The button is held
 * weakly and locked for each use, so it may go away first.
 */
#include "application/ui/MenuBarIcon.h"

#include <QFileInfo>
#include <QPainter>
#include <QPen>
#include <QStandardPaths>
#include <QSvgRenderer>

#include "application/ui/DrawnIconEngine.h"

namespace {

// The desktop's names for the symbols shown when the artwork is missing:
// the symbol's own name first, then the freedesktop name where one exists.
QIcon symbol(bool isPlaying) {
    const QStringList names = isPlaying ? QStringList{QStringLiteral("waveform"), QStringLiteral("audio-x-generic-symbolic")}
                                        : QStringList{QStringLiteral("headphones"),
                                                      QStringLiteral("audio-headphones-symbolic"),
                                                      QStringLiteral("audio-headphones")};
    for (const QString& name : names) {
        const QIcon icon = QIcon::fromTheme(name);
        if (!icon.isNull()) return icon;
    }
    return {};
}

StatusImage templateImage(QIcon icon, const QString& label) {
    icon.setIsMask(true);
    return {std::move(icon), label};
}

// Through a pixmap as large as the square will be on screen, so a theme
// icon is drawn at its sharpest size.
void drawWhole(QPainter& painter, const QIcon& icon) {
    const double side = DrawnIconEngine::kUnits;
    // The square's size in device pixels: on a 36-pixel layer the painter scales by 2, so the icon
    // is asked for 36 × 36. The ratio 1.0 keeps that number from being multiplied again, and a
    // smaller pixmap is stretched to fill the square.
    const QRectF target = painter.deviceTransform().mapRect(QRectF(0, 0, side, side));
    const QPixmap pixmap = icon.pixmap(target.size().toSize(), 1.0);
    painter.drawPixmap(QRectF(0, 0, side, side), pixmap, QRectF(pixmap.rect()));
}

}  // namespace

QString MenuBarIcon::themedName(bool isPlaying, bool hasUpdate) {
    // Playing with an update gives "vantrel-status-playing-update-symbolic"; the installed files
    // must follow this order of parts.
    return QStringLiteral("vantrel-status") + (isPlaying ? QStringLiteral("-playing") : QString()) +
           (hasUpdate ? QStringLiteral("-update") : QString()) + QStringLiteral("-symbolic");
}

QString MenuBarIcon::themedFrameName(std::size_t frame, bool hasUpdate) {
    return QStringLiteral("vantrel-status-frame") + QString::number(frame) +
           (hasUpdate ? QStringLiteral("-update") : QString()) + QStringLiteral("-symbolic");
}

QString MenuBarIcon::themedPath(const QString& name) {
    return QStringLiteral("icons/hicolor/scalable/status/") + name + QStringLiteral(".svg");
}

namespace {

// A host that looks a name up must find it, or it shows nothing.
QString offered(const QString& themedName) {
    // Looks through the data folders for the scalable SVG only. When it is absent the icon carries
    // no name and the drawn picture stands alone.
    const bool installed =
        !QStandardPaths::locate(QStandardPaths::GenericDataLocation, MenuBarIcon::themedPath(themedName)).isEmpty();
    return installed ? themedName : QString();
}

}  // namespace

std::shared_ptr<MenuBarIcon> MenuBarIcon::make(std::weak_ptr<StatusButton> button, QString resources) {
    // update() calls shared_from_this(), which throws unless a shared_ptr owns the object, so it
    // is put into one from the start.
    return std::shared_ptr<MenuBarIcon>(new MenuBarIcon(std::move(button), std::move(resources)));
}

MenuBarIcon::~MenuBarIcon() { stop(); }

void MenuBarIcon::stop() {
    // shown_ is left as it is: a setInk() with a new ink after stop() shows the last state again
    // and, for a signal, restarts the animation.
    if (timer_) {
        timer_->invalidate();
        timer_.reset();
    }
    frames_.clear();
}

void MenuBarIcon::setInk(const IconInk& ink) {
    if (ink == ink_) return;
    ink_ = ink;
    // Icons carry the ink they were made with, so a new ink means building them again. Before the
    // first update() there is nothing shown and the ink is just kept.
    if (shown_) update(shown_->playback, shown_->hasUpdate, shown_->reduceMotion);
}

void MenuBarIcon::update(AudioPlaybackState playback, bool hasUpdate, bool reduceMotion) {
    // Must come first: the frames below are appended, so those of the previous state would
    // otherwise stay in the loop.
    stop();
    shown_ = Shown{playback, hasUpdate, reduceMotion};
    QString label = QStringLiteral("Vantrel · ");
    switch (playback) {
    case AudioPlaybackState::idle: label += QStringLiteral("No audio playing"); break;
    case AudioPlaybackState::streamOpen: label += QStringLiteral("Audio stream open"); break;
    case AudioPlaybackState::signal: label += QStringLiteral("Audio playing"); break;
    }
    if (hasUpdate) label += QStringLiteral(" · Update available");
    const auto button = button_.lock();
    if (button) button->setToolTip(label);

    // An open stream and a signal under reduced motion share the still playing picture; only the
    // tooltip tells them apart.
    if (playback != AudioPlaybackState::signal || reduceMotion) {
        if (button) button->setImage(image(playback != AudioPlaybackState::idle, hasUpdate, label));
        return;
    }
    // The idle picture is the base, as the frames add their own bars to it. It may be absent, and
    // then the bars are drawn alone.
    const auto base = image(false, hasUpdate, label);
    for (std::size_t i = 0; i < kFrameHeights.size(); ++i) {
        // Frames are built here once, with their themed names looked up, so a tick only swaps one
        // image for the next.
        frames_.push_back(frame(base, kFrameHeights[i], label, ink_, offered(themedFrameName(i, hasUpdate))));
    }
    frameIndex_ = 0;
    if (button) button->setImage(frames_.front());
    // The timer belongs to this object, so a strong pointer in its callback could keep the object
    // alive and its destructor from ever stopping the timer.
    std::weak_ptr<MenuBarIcon> weak = shared_from_this();
    timer_ = Timer::scheduledRepeating(fromSeconds(kFrameInterval), fromSeconds(kFrameTolerance), [weak] {
        if (auto self = weak.lock()) self->advance();
    });
}

void MenuBarIcon::advance() {
    // Also guards the remainder below, which would divide by zero with no frames.
    if (frames_.empty()) return;
    frameIndex_ = (frameIndex_ + 1) % static_cast<int>(frames_.size());
    if (const auto button = button_.lock()) button->setImage(frames_[static_cast<std::size_t>(frameIndex_)]);
}

std::optional<StatusImage> MenuBarIcon::image(bool isPlaying, bool hasUpdate, const QString& label) const {
    const QString name = QStringLiteral("VantrelMenu") + (isPlaying ? QStringLiteral("Playing") : QString()) +
                         (hasUpdate ? QStringLiteral("Update") : QString()) + QStringLiteral("Template");
    const QString path = resources_ + QLatin1Char('/') + name + QStringLiteral(".svg");
    if (QFileInfo::exists(path)) {
        auto renderer = std::make_shared<QSvgRenderer>(path);
        // A file that exists but cannot be read as SVG falls through to the theme symbol, as a
        // missing one does.
        if (renderer->isValid()) {
            const QString themed = offered(themedName(isPlaying, hasUpdate));
            // The drawing function shares ownership of the renderer, so it lives as long as any
            // copy of the icon's engine that may still paint with it.
            return templateImage(QIcon(new DrawnIconEngine(
                                     [renderer](QPainter& painter) {
                                         renderer->render(&painter, QRectF(0, 0, DrawnIconEngine::kUnits,
                                                                           DrawnIconEngine::kUnits));
                                     },
                                     ink_, themed)),
                                 label);
        }
    }
    // The theme symbols have no variant for an update, so here an update shows only in the label.
    const QIcon fallback = symbol(isPlaying);
    if (fallback.isNull()) return std::nullopt;
    return templateImage(QIcon(new DrawnIconEngine([fallback](QPainter& painter) { drawWhole(painter, fallback); }, ink_)),
                         label);
}

StatusImage MenuBarIcon::frame(const std::optional<StatusImage>& base, const BarHeights& heights,
                               const QString& label, const IconInk& ink, const QString& themedName) {
    const QIcon baseIcon = base ? base->icon : QIcon();
    return templateImage(QIcon(new DrawnIconEngine(
                             [baseIcon, heights](QPainter& painter) {
                                 const double side = DrawnIconEngine::kUnits;
                                 if (!baseIcon.isNull()) drawWhole(painter, baseIcon);
                                 // Black serves only as coverage; the engine replaces it with the
                                 // ink.
                                 QPen pen(Qt::black);
                                 pen.setWidthF(1.25);
                                 pen.setCapStyle(Qt::RoundCap);
                                 painter.setPen(pen);
                                 // The bars stand on a baseline 1.4 above the bottom edge.
                                 for (std::size_t i = 0; i < heights.size(); ++i) {
                                     // Bars stand 2.25 apart: the first at x = 12, the second at
                                     // 14.25. As y grows downwards, a height of 5 runs from 16.6
                                     // up to 11.6, and the round caps add 0.625 at both ends.
                                     const double x = 12 + 2.25 * static_cast<double>(i);
                                     painter.drawLine(QPointF(x, side - 1.4), QPointF(x, side - 1.4 - heights[i]));
                                 }
                             },
                             ink, themedName)),
                         label);
}
