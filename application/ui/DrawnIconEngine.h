#pragma once
// DrawnIconEngine: an icon drawn on demand, at whatever size and pixel
// density the panel asks for, by a function that draws into an 18 × 18 unit
// square (origin top left). The menu-bar images and their animation frames
// are made this way, so they stay sharp on every screen.
//
// Whatever the function draws takes one ink: each pixel keeps its coverage
// and gets the ink's colour. A panel on Linux does not recolour an icon to
// its own foreground as a menu bar does a template image, so the program
// draws it in that colour itself. An icon may also carry the name of a
// themed icon of the same picture, which a tray host that recolours themed
// symbolic icons can show in its place.

#include <QColor>
#include <QIconEngine>
#include <QString>
#include <functional>

class QPainter;

class DrawnIconEngine : public QIconEngine {
public:
    using Draw = std::function<void(QPainter&)>;
    static constexpr double kUnits = 18.0;

    explicit DrawnIconEngine(Draw draw, QColor ink = Qt::black, QString themedName = {})
        : draw_(std::move(draw)), ink_(std::move(ink)), themedName_(std::move(themedName)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QIconEngine* clone() const override { return new DrawnIconEngine(draw_, ink_, themedName_); }
    QString key() const override { return QStringLiteral("vantrel-drawn"); }
    /// The themed icon's name (QIcon::name()), or empty.
    QString iconName() override { return themedName_; }

private:
    Draw draw_;
    QColor ink_;
    QString themedName_;
};
