#pragma once
// PipeWireNote: what the person sees when the program, started with its
// interface, waited for PipeWire and none answered: that PipeWire did not
// answer, why, and how to go on, with Retry (wait for it again) and Quit.
// Without it a start at login would end with a log line only.
//
// Main thread only, with the QApplication made.

#include <QString>
#include <functional>

class QMessageBox;

namespace PipeWireNote {

inline constexpr const char* kTitle = "Vantrel";
inline constexpr const char* kRetry = "Retry";
inline constexpr const char* kQuit = "Quit";

/// Shows the note for `why` (the launch line's reason) and waits for the
/// person's answer: true for Retry.
bool askToRetry(const QString& why);

/// Called with the note once it is shown, before the answer is awaited.
void setShownForTesting(std::function<void(QMessageBox&)> shown);

}  // namespace PipeWireNote
