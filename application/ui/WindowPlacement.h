#pragma once
// Where a window opens beside another one rather than over it: to its
// right, else to its left, else on the side with more room, its top level
// with the other's, and always within the screen's available area.

#include <QPoint>
#include <QRect>
#include <QSize>

namespace WindowPlacement {

/// The space left between the two windows' frames.
constexpr int kGap = 16;

/// The top-left corner for a window of `size` beside `other` within `area`.
QPoint beside(const QRect& other, const QSize& size, const QRect& area, int gap = kGap);

}  // namespace WindowPlacement
