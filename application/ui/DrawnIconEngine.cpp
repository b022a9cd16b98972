/*
 * Runs the drawing function with the painter scaled so that 18 units fill the target; pixmap()
 * goes through paint() too.
 */
#include "application/ui/DrawnIconEngine.h"

#include <QPainter>
#include <QPixmap>

void DrawnIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->translate(rect.topLeft());
    // Each axis scales on its own: a 36 × 27 rect gives factors 2 and 1.5.
    painter->scale(rect.width() / kUnits, rect.height() / kUnits);
    draw_(*painter);
    painter->restore();
}

QPixmap DrawnIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) {
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    return pixmap;
}
