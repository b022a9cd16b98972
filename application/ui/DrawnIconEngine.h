#pragma once
// DrawnIconEngine: an icon drawn on demand, at whatever size and pixel
// density the panel asks for, by a function that draws into an 18 × 18 unit
// square (origin top left). The menu-bar images and their animation frames
// are made this way, so they stay sharp on every screen.
//
// Whatever the function draws takes one ink: each pixel keeps its coverage
// and gets the ink's colour. A panel on Linux does not recolour an icon to
// its own foreground as a menu bar does a template image, so the program
// draws it in that colour itself. Where the panel's colour is not known,
// the ink has a halo: the drawing's outline one pixel wide in a colour far
// from the ink's, so the picture reads on a dark panel and on a light one.
// An icon may also carry the name of a themed icon of the same picture,
// which a tray host that recolours themed symbolic icons can show in its
// place.

#include <QColor>
#include <QIconEngine>
#include <QString>
#include <functional>

class QPainter;

/// The colour a drawn icon takes, and the colour of its halo (none while
/// invalid).
struct IconInk {
    IconInk(QColor inkColor = Qt::black, QColor haloColor = {})
        : color(std::move(inkColor)), halo(std::move(haloColor)) {}
    QColor color;
    QColor halo;
    bool operator==(const IconInk&) const = default;
};

class DrawnIconEngine : public QIconEngine {
public:
    using Draw = std::function<void(QPainter&)>;
    static constexpr double kUnits = 18.0;

    explicit DrawnIconEngine(Draw draw, IconInk ink = {}, QString themedName = {})
        : draw_(std::move(draw)), ink_(std::move(ink)), themedName_(std::move(themedName)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QIconEngine* clone() const override { return new DrawnIconEngine(draw_, ink_, themedName_); }
    QString key() const override { return QStringLiteral("vantrel-drawn"); }
    /// The themed icon's name (QIcon::name()), or empty.
    QString iconName() override { return themedName_; }

private:
    Draw draw_;
    IconInk ink_;
    QString themedName_;
};
