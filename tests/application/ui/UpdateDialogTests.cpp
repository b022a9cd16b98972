/*
 * Drives the update dialog through the calls an updater makes and reads the outcome from its child
 * widgets: label texts, the progress bar, and which buttons are visible. Labels are taken by
 * position, the first being the message and the second the release notes link, so a label added
 * ahead of them would break these tests. One dialog serves several calls in turn, and each call
 * has to leave the widgets right for its own state.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "application/ui/UpdateDialog.h"

namespace {

// Matches the whole text and finds hidden buttons too, so a result that is not null does not mean
// the user can see the button; the tests check isVisible() for that. Returns null when no button
// has the text.
QPushButton* button(UpdateDialog& dialog, const QString& text) {
    for (auto* candidate : dialog.findChildren<QPushButton*>()) {
        if (candidate->text() == text) return candidate;
    }
    return nullptr;
}

UpdateItem release() {
    UpdateItem item;
    item.version = "210";
    item.displayVersion = "2.1";
    // The ampersand and the quotes would end or alter the link's href attribute if they were put
    // into the markup unescaped.
    item.releaseNotesURL = "https://example.org/notes?a=1&b=\"2\"";
    return item;
}

TEST(UpdateDialog, OffersTheUpdateAndPassesOnTheAnswerOnce) {
    struct Case {
        const char* button;
        UserUpdateChoice choice;
        // Install leaves the dialog open because the download's progress is shown in it next.
        bool staysOpen;
    };
    const Case cases[] = {
        {"Install", UserUpdateChoice::install, true},
        {"Skip This Version", UserUpdateChoice::skip, false},
        {"Remind Me Later", UserUpdateChoice::dismiss, false},
    };
    for (const auto& c : cases) {
        UpdateDialog dialog;
        std::vector<UserUpdateChoice> answers;
        // The call returns with the dialog open, and the answer arrives later through the
        // callback, when a button is clicked.
        dialog.showUpdateFound(release(), {true}, [&answers](UserUpdateChoice choice) { answers.push_back(choice); });
        EXPECT_TRUE(dialog.isVisible()) << c.button;
        const auto labels = dialog.findChildren<QLabel*>();
        ASSERT_GE(labels.size(), 2) << c.button;
        EXPECT_TRUE(labels[0]->text().startsWith(QStringLiteral("Vantrel 2.1 is available"))) << c.button;
        EXPECT_EQ(labels[1]->text().toStdString(),
                  "<a href=\"https://example.org/notes?a=1&amp;b=&quot;2&quot;\">Release notes</a>")
            << c.button << ": the link's address is quoted, never markup";
        QPushButton* pressed = button(dialog, QString::fromUtf8(c.button));
        ASSERT_NE(pressed, nullptr) << c.button;
        pressed->click();
        EXPECT_EQ(answers, std::vector<UserUpdateChoice>{c.choice}) << c.button;
        EXPECT_EQ(dialog.isVisible(), c.staysOpen) << c.button;
        // After Install the dialog is still open, so this closes it as a user would; that must not
        // send a second answer after the first.
        dialog.reject();
        EXPECT_EQ(answers.size(), 1U) << c.button << ": answered once";
    }
}

TEST(UpdateDialog, ShowsTheFeedsTextsAsTextAndOpensOnlyWebPages) {
    UpdateDialog dialog;
    auto item = release();
    item.displayVersion = "<b>2.1</b>";
    // A valid address, but not one of a web page, so the link label has to stay hidden.
    item.releaseNotesURL = "file:///etc/passwd";
    dialog.showUpdateFound(item, {true}, [](UserUpdateChoice) {});
    const auto labels = dialog.findChildren<QLabel*>();
    EXPECT_EQ(labels[0]->textFormat(), Qt::PlainText);
    EXPECT_TRUE(labels[0]->text().startsWith(QStringLiteral("Vantrel <b>2.1</b> is available")));
    EXPECT_FALSE(labels[1]->isVisible()) << "no link to a file";
}

TEST(UpdateDialog, ShowsTheDownloadAndWhatACheckFound) {
    UpdateDialog dialog;
    dialog.showUpdateFound(release(), {false}, [](UserUpdateChoice) {});
    button(dialog, QStringLiteral("Install"))->click();
    auto* progress = dialog.findChild<QProgressBar*>();
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->isVisible());
    dialog.showDownloadProgress(512, std::uint64_t{2048});
    // The bar counts in thousandths: 512 of 2048 bytes is a quarter, hence 250.
    EXPECT_EQ(progress->value(), 250);
    // 2^40 of 2^41 bytes is one half, hence 500; neither size fits in 32 bits.
    dialog.showDownloadProgress(std::uint64_t{1} << 40, std::uint64_t{1} << 41);
    EXPECT_EQ(progress->value(), 500) << "sizes beyond an int";
    dialog.showDownloadProgress(10, std::nullopt);
    // Qt draws a busy indicator instead of a share when a bar's minimum and maximum are both 0.
    EXPECT_EQ(progress->maximum(), 0) << "an unknown total shows activity";
    dialog.dismissUpdate();
    EXPECT_FALSE(dialog.isVisible());

    // The same dialog is used again after being dismissed, so the Install button shown earlier has
    // to be hidden now.
    dialog.showUpdaterError(UpdateError(UpdateError::Code::network, "The feed could not be fetched: timeout"));
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.findChildren<QLabel*>()[0]->text().toStdString(),
              "The update failed: The feed could not be fetched: timeout");
    EXPECT_FALSE(button(dialog, QStringLiteral("Install"))->isVisible());
    button(dialog, QStringLiteral("OK"))->click();
    EXPECT_FALSE(dialog.isVisible());
    dialog.showUpdateNotFound(UpdateError(UpdateError::Code::noUpdateFound, "none"));
    EXPECT_TRUE(dialog.findChildren<QLabel*>()[0]->text().startsWith(QStringLiteral("You're up to date")));
}

// What "Check for Updates…" hears from a program it cannot update is where
// its updates come from, not a failure.
TEST(UpdateDialog, SaysWhereUpdatesComeFromWithoutCallingItAFailure) {
    // For these two codes the error's text is the whole message, without the "The update failed: "
    // that a network error gets in front.
    for (const auto code : {UpdateError::Code::packageManager, UpdateError::Code::installedUnderPrefix}) {
        UpdateDialog dialog;
        const std::string says = "Vantrel was installed by the system's package manager; its updates come from there";
        dialog.showUpdaterError(UpdateError(code, says));
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(dialog.findChildren<QLabel*>()[0]->text().toStdString(), says);
        EXPECT_FALSE(button(dialog, QStringLiteral("Install"))->isVisible());
        EXPECT_TRUE(button(dialog, QStringLiteral("OK"))->isVisible());
    }
}

}  // namespace
