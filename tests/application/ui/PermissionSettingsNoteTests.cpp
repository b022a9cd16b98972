// System Settings where the platform has no window for them: the note says
// where the permission is kept, and only System Settings are its to show.
#include <gtest/gtest.h>

#include <QMessageBox>

#include "VantrelAudio/CapturePermission.h"
#include "application/ui/PermissionSettingsNote.h"
#include "platform/foundation/Workspace.h"

namespace {

// Puts a recording URL handler in place, builds the note on top of it, and tells from what reaches
// the recorder which URLs the note keeps to itself; the inner scope ends the note's life so that
// the handover back can be checked too.
TEST(PermissionSettingsNote, OpensForSystemSettingsAndSaysWhereThePermissionIs) {
    std::vector<std::string> passedOn;
    // Set before the note is built, since the note hands on what it does not show to the handler
    // it found.
    const auto previous = Workspace::shared().setURLHandler([&passedOn](const std::string& url) {
        passedOn.push_back(url);
        return true;
    });
    {
        const auto text = QStringLiteral("Set \"audioCapture\" to \"granted\" in /state/privacy-store.json.");
        PermissionSettingsNote note(text);
        EXPECT_EQ(note.shownForTesting(), nullptr) << "nothing shows before it is asked for";
        EXPECT_TRUE(Workspace::shared().open("https://example.org/"));
        EXPECT_EQ(note.shownForTesting(), nullptr);
        EXPECT_EQ(passedOn, std::vector<std::string>{"https://example.org/"}) << "not its to show";

        EXPECT_TRUE(CapturePermission::openSystemSettings()) << "the program's click leads somewhere";
        const QMessageBox* box = note.shownForTesting();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle().toStdString(), "System Settings");
        EXPECT_EQ(box->text().toStdString(), "System Audio Recording");
        EXPECT_EQ(box->informativeText(), text);
        // Still 1, from the example.org address: the settings request was shown and not handed on
        // as well.
        EXPECT_EQ(passedOn.size(), 1U);

        const_cast<QMessageBox*>(box)->close();
        EXPECT_EQ(note.shownForTesting(), nullptr);
        EXPECT_TRUE(CapturePermission::openSystemSettings());
        // Comparing with the earlier pointer proves that closing only hid the box.
        EXPECT_EQ(note.shownForTesting(), box) << "the one note comes back";
    }
    // Emptied so that the count of 1 below can only come from the request made after the note is
    // gone.
    passedOn.clear();
    EXPECT_TRUE(CapturePermission::openSystemSettings());
    EXPECT_EQ(passedOn.size(), 1U) << "gone: the handler before it is back";
    // The recorder refers to the local passedOn, so it must not outlive this test.
    Workspace::shared().setURLHandler(previous);
}

}  // namespace
