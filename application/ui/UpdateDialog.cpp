/*
 * One dialog serves the whole course of an update: the offer, the download, the installation and
 * the closing message. An offer stores a reply callback, and the buttons or closing the window go
 * through answer(), which calls it at most once. The later stages change the same widgets, so each
 * sets what the one before may have left. An empty reply_ means that no question is open.
 */
#include "application/ui/UpdateDialog.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "application/launch/AppInfo.h"

UpdateDialog::UpdateDialog()
    : message_(new QLabel(this)),
      notes_(new QLabel(this)),
      progress_(new QProgressBar(this)),
      install_(new QPushButton(QStringLiteral("Install"), this)),
      skip_(new QPushButton(QStringLiteral("Skip This Version"), this)),
      later_(new QPushButton(QStringLiteral("Remind Me Later"), this)),
      close_(new QPushButton(QStringLiteral("OK"), this)) {
    setWindowTitle(QStringLiteral("Software Update"));
    message_->setWordWrap(true);
    // The feed's texts are shown as they are, never as markup.
    message_->setTextFormat(Qt::PlainText);
    // Unlike the message, this label is markup, because showUpdateFound() builds a link for it.
    notes_->setOpenExternalLinks(true);
    notes_->setTextFormat(Qt::RichText);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(skip_);
    buttons->addStretch();
    buttons->addWidget(later_);
    buttons->addWidget(install_);
    buttons->addWidget(close_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(message_);
    layout->addWidget(notes_);
    layout->addWidget(progress_);
    layout->addLayout(buttons);
    connect(install_, &QPushButton::clicked, this, [this] { answer(UserUpdateChoice::install); });
    connect(skip_, &QPushButton::clicked, this, [this] { answer(UserUpdateChoice::skip); });
    connect(later_, &QPushButton::clicked, this, [this] { answer(UserUpdateChoice::dismiss); });
    connect(close_, &QPushButton::clicked, this, [this] { hide(); });
    // Closing the window is deciding later.
    connect(this, &QDialog::rejected, this, [this] { answer(UserUpdateChoice::dismiss); });
    // Starts in the plain message state, with the offer's buttons, notes and progress hidden.
    showMessage(QString());
}

void UpdateDialog::showUpdateFound(const UpdateItem& item, const UpdateState&,
                                   std::function<void(UserUpdateChoice)> reply) {
    // Replaces a reply still waiting from an earlier offer, which is then never called.
    reply_ = std::move(reply);
    const auto installed = AppInfo::string("CFBundleShortVersionString").value_or("dev");
    // Both versions go in through one arg() call, so a "%2" inside the first is not taken for a
    // placeholder.
    message_->setText(QStringLiteral("Vantrel %1 is available — you have %2. Would you like to install it now?")
                          .arg(QString::fromStdString(item.displayVersion), QString::fromStdString(installed)));
    // Only a web page is opened from here; a feed cannot make the dialog
    // open a file or start another program's handler.
    if (item.releaseNotesURL && QUrl(QString::fromStdString(*item.releaseNotesURL)).scheme() == QStringLiteral("https")) {
        // Escaped because it goes inside a quoted attribute: a double quote in the address would
        // otherwise end the href and let the rest act as markup.
        const QString url = QString::fromStdString(*item.releaseNotesURL).toHtmlEscaped();
        notes_->setText(QStringLiteral("<a href=\"%1\">Release notes</a>").arg(url));
        notes_->show();
    } else {
        notes_->hide();
    }
    progress_->hide();
    // Enabled as well as shown, since an earlier answer of install left the buttons disabled.
    for (auto* button : {install_, skip_, later_}) {
        button->show();
        button->setEnabled(true);
    }
    close_->hide();
    install_->setDefault(true);
    present();
}

void UpdateDialog::answer(UserUpdateChoice choice) {
    // With no question open there is nothing to answer, for example when the window is closed
    // during a download or on a plain message.
    if (!reply_) return;
    // Emptied before the call, so a second click finds nothing to answer, and a reply that leads
    // to a new offer can store its own callback without losing it.
    auto reply = std::exchange(reply_, nullptr);
    // Installing keeps the dialog open with a busy bar (a range of 0 to 0) until progress arrives;
    // the other choices close it.
    if (choice == UserUpdateChoice::install) {
        for (auto* button : {install_, skip_, later_}) button->setEnabled(false);
        progress_->setRange(0, 0);
        progress_->show();
    } else {
        hide();
    }
    // Called last, so whatever the callback shows in this dialog is not hidden again by the lines
    // above.
    reply(choice);
}

// Only arranges the widgets; the constructor uses it too, so callers that want the window seen
// call present() afterwards.
void UpdateDialog::showMessage(const QString& text) {
    message_->setText(text);
    notes_->hide();
    progress_->hide();
    for (auto* button : {install_, skip_, later_}) button->hide();
    close_->show();
    close_->setDefault(true);
}

void UpdateDialog::showUpdateNotFound(const UpdateError&) {
    // Dropped without a call, so closing this message does not count as an answer.
    reply_ = nullptr;
    const auto installed = AppInfo::string("CFBundleShortVersionString").value_or("dev");
    showMessage(QStringLiteral("You're up to date: Vantrel %1 is the newest version.").arg(QString::fromStdString(installed)));
    present();
}

void UpdateDialog::showUpdaterError(const UpdateError& error) {
    // As above, an open question ends unanswered; the error takes its place.
    reply_ = nullptr;
    // Not a failure: where updates come from.
    if (error.code() == UpdateError::Code::packageManager || error.code() == UpdateError::Code::installedUnderPrefix) {
        showMessage(QString::fromStdString(error.localizedDescription()));
        present();
        return;
    }
    showMessage(QStringLiteral("The update failed: %1").arg(QString::fromStdString(error.localizedDescription())));
    present();
}

void UpdateDialog::showDownloadProgress(std::uint64_t received, std::optional<std::uint64_t> total) {
    progress_->show();
    // An unknown size gives a busy bar, and a size of 0 must not reach the division below.
    if (!total || *total == 0) {
        progress_->setRange(0, 0);
        return;
    }
    // Per mille, so that sizes beyond an int's range still fit.
    progress_->setRange(0, 1000);
    // 300 of 1200 bytes gives 250. Receiving more than announced, say 1500 of 1200, is capped at
    // 1000, the end of the bar.
    progress_->setValue(static_cast<int>(std::min<std::uint64_t>(received, *total) * 1000 / *total));
}

void UpdateDialog::showInstallingUpdate(const UpdateItem& item) {
    message_->setText(QStringLiteral("Installing Vantrel %1…").arg(QString::fromStdString(item.displayVersion)));
    // Back to a busy bar, since the installation reports no amount here.
    progress_->setRange(0, 0);
}

void UpdateDialog::dismissUpdate() {
    // The caller ends the exchange here, so the waiting reply is dropped, not called with dismiss.
    reply_ = nullptr;
    hide();
}

void UpdateDialog::present() {
    show();
    if (QGuiApplication::platformName() != QStringLiteral("offscreen")) raise();  // offscreen warns instead
    activateWindow();
}
