#pragma once
// StatusButton: the place in the panel where the program shows its status —
// the tray icon in the running program, a recording fake in tests. The
// menu-bar icon holds it weakly, so the icon outlives a removed tray entry
// without effect. Main thread only.

#include <QIcon>
#include <QString>
#include <optional>

/// An image for the status button: a template (mask) icon that the panel
/// recolours, with the text a screen reader says for it.
struct StatusImage {
    QIcon icon;
    QString accessibilityDescription;
};

class StatusButton {
public:
    virtual ~StatusButton() = default;
    /// No image clears the button's image.
    virtual void setImage(const std::optional<StatusImage>& image) = 0;
    virtual void setToolTip(const QString& text) = 0;
};
