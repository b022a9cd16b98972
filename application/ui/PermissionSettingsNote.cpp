/*
 * Catches requests to open System Settings and answers them with a message box, by putting its own
 * URL handler in front of the workspace's current one while the note exists.
 */
#include "application/ui/PermissionSettingsNote.h"

#include <QGuiApplication>
#include <QMessageBox>

namespace {

constexpr const char* kSystemSettingsScheme = "x-apple.systempreferences:";

}  // namespace

PermissionSettingsNote::PermissionSettingsNote(const QString& text)
    : text_(text), self_(std::make_shared<PermissionSettingsNote*>(this)) {
    auto& workspace = Workspace::shared();
    // Setting an empty handler hands back the current one, which the new handler must capture
    // before it is installed.
    previousURLHandler_ = workspace.setURLHandler({});
    std::weak_ptr<PermissionSettingsNote*> weak = self_;
    workspace.setURLHandler([weak, previous = previousURLHandler_](const std::string& url) {
        if (!url.starts_with(kSystemSettingsScheme)) return previous && previous(url);
        // A copy of the handler may outlive the note; the weak pointer then locks to null and the
        // URL counts as not opened.
        const auto self = weak.lock();
        if (!self) return false;
        (*self)->show();
        return true;
    });
}

PermissionSettingsNote::~PermissionSettingsNote() { Workspace::shared().setURLHandler(std::move(previousURLHandler_)); }

void PermissionSettingsNote::show() {
    // Built on first use and kept, so later requests show the same box.
    if (!box_) {
        box_ = std::make_unique<QMessageBox>(QMessageBox::Information, QString::fromUtf8(kTitle),
                                             QStringLiteral("System Audio Recording"), QMessageBox::Ok);
        box_->setInformativeText(text_);
        // The file's path is there to be copied.
        box_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        box_->setModal(false);
    }
    box_->show();
    if (QGuiApplication::platformName() != QStringLiteral("offscreen")) box_->raise();  // offscreen warns instead
    box_->activateWindow();
}

const QMessageBox* PermissionSettingsNote::shownForTesting() const {
    return box_ && box_->isVisible() ? box_.get() : nullptr;
}
