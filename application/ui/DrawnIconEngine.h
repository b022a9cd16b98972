#pragma once
// DrawnIconEngine: an icon drawn on demand, at whatever size and pixel
// density the panel asks for, by a function that draws into an 18 × 18 unit
// square (origin top left). The menu-bar images and their animation frames
// are made this way, so they stay sharp on every screen.

#include <QIconEngine>
#include <functional>

class QPainter;

class DrawnIconEngine : public QIconEngine {
public:
    using Draw = std::function<void(QPainter&)>;
    static constexpr double kUnits = 18.0;

    explicit DrawnIconEngine(Draw draw) : draw_(std::move(draw)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QIconEngine* clone() const override { return new DrawnIconEngine(draw_); }
    QString key() const override { return QStringLiteral("vantrel-drawn"); }

private:
    Draw draw_;
};
