#include "application/ui/WindowPlacement.h"

#include <algorithm>

QPoint WindowPlacement::beside(const QRect& other, const QSize& size, const QRect& area, int gap) {
    // Ends one past the last pixel: QRect's right() and bottom() are the last ones.
    const int areaEnd = area.x() + area.width();
    const int otherEnd = other.x() + other.width();
    const int right = otherEnd + gap;
    const int left = other.x() - gap - size.width();
    int x = right;
    if (right + size.width() > areaEnd) {
        if (left >= area.x()) {
            x = left;
        } else {
            // No room on either side: the side with more, as far from the other as the area lets it.
            x = areaEnd - otherEnd >= other.x() - area.x() ? areaEnd - size.width() : area.x();
        }
    }
    x = std::max(area.x(), std::min(x, areaEnd - size.width()));
    const int y = std::max(area.y(), std::min(other.y(), area.y() + area.height() - size.height()));
    return {x, y};
}
