#pragma once
// PermissionSettingsNote: System Settings where the platform has no window
// to show them (PipeWire). The program's "Open System Settings" asks the
// workspace for the privacy pane; rather than nothing happening, a small
// window says where this platform keeps the System Audio Recording
// permission and how to give it.
//
// Main thread only. While it exists it is the workspace's URL handler for
// System Settings; other URLs go to the handler before it, which it puts
// back when it goes.

#include <QString>
#include <memory>

#include "platform/foundation/Workspace.h"

class QMessageBox;

class PermissionSettingsNote {
public:
    static constexpr const char* kTitle = "System Settings";

    /// `text` says where the platform keeps the permission.
    explicit PermissionSettingsNote(const QString& text);
    ~PermissionSettingsNote();
    PermissionSettingsNote(const PermissionSettingsNote&) = delete;
    PermissionSettingsNote& operator=(const PermissionSettingsNote&) = delete;

    /// Opens the note, or brings it forward.
    void show();
    /// The note's window while it is shown, else nothing.
    const QMessageBox* shownForTesting() const;

private:
    const QString text_;
    std::unique_ptr<QMessageBox> box_;
    std::shared_ptr<PermissionSettingsNote*> self_;
    Workspace::URLHandler previousURLHandler_;
};
