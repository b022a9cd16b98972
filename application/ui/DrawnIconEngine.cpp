#include "application/ui/DrawnIconEngine.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <cmath>

void DrawnIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) {
    // Drawn on a layer as large as the rectangle is on the device, so it
    // stays sharp at any density, then inked there: the ink takes the
    // drawing's coverage and nothing else.
    const QRectF onDevice = painter->deviceTransform().mapRect(QRectF(rect));
    const QSize pixels(static_cast<int>(std::lround(onDevice.width())), static_cast<int>(std::lround(onDevice.height())));
    if (pixels.isEmpty()) return;
    QImage layer(pixels, QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        QPainter drawing(&layer);
        drawing.setRenderHint(QPainter::Antialiasing);
        drawing.scale(pixels.width() / kUnits, pixels.height() / kUnits);
        draw_(drawing);
    }
    const auto inked = [](const QImage& coverage, const QColor& colour) {
        QImage image = coverage;
        QPainter painting(&image);
        painting.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painting.fillRect(image.rect(), colour);
        return image;
    };
    if (ink_.halo.isValid()) {
        // The coverage grown by one device pixel every way, under the ink.
        QImage grown(pixels, QImage::Format_ARGB32_Premultiplied);
        grown.fill(Qt::transparent);
        {
            QPainter growing(&grown);
            for (int dx = -1; dx <= 1; ++dx) {
                for (int dy = -1; dy <= 1; ++dy) growing.drawImage(QPoint(dx, dy), layer);
            }
        }
        painter->drawImage(QRectF(rect), inked(grown, ink_.halo));
    }
    painter->drawImage(QRectF(rect), inked(layer, ink_.color));
}

QPixmap DrawnIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) {
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    return pixmap;
}
