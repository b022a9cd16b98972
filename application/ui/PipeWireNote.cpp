/*
 * Asks in a blocking message box whether to wait for PipeWire again, with a hook that lets a test
 * act on the box while it is open.
 */
#include "application/ui/PipeWireNote.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace PipeWireNote {

namespace {

std::function<void(QMessageBox&)>& shownHook() {
    static std::function<void(QMessageBox&)> hook;
    return hook;
}

}  // namespace

bool askToRetry(const QString& why) {
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(kTitle), QStringLiteral("PipeWire did not answer"));
    box.setInformativeText(
        why + QStringLiteral("\n\nVantrel plays through PipeWire. Once PipeWire runs (for example after "
                             "\u201csystemctl --user start pipewire wireplumber\u201d), choose Retry. To try "
                             "Vantrel without it, quit and start it with --audio simulated."));
    auto* retry = box.addButton(QString::fromUtf8(kRetry), QMessageBox::AcceptRole);
    box.addButton(QString::fromUtf8(kQuit), QMessageBox::RejectRole);
    box.setDefaultButton(retry);
    if (const auto& hook = shownHook()) {
        // exec() blocks, so the hook is queued: the zero timer fires in the box's own event loop,
        // after it is shown.
        QTimer::singleShot(0, &box, [&box, &hook] { hook(box); });
    }
    box.exec();
    // Quit, or dismissing the box with Escape, gives false.
    return box.clickedButton() == retry;
}

void setShownForTesting(std::function<void(QMessageBox&)> shown) { shownHook() = std::move(shown); }

}  // namespace PipeWireNote
