#pragma once
// UpdateDialog: the update dialog — which version is available and what is
// installed, a link to the release notes, and the three answers: Install,
// Skip This Version, Remind Me Later. While an update downloads it shows the
// progress; a check the user asked for that finds nothing, or fails, says so.
//
// Main thread only. The updater holds it as its user driver.

#include <QDialog>
#include <functional>

#include "application/updates/UserDriver.h"

class QLabel;
class QProgressBar;
class QPushButton;

class UpdateDialog : public QDialog, public UserDriver {
public:
    UpdateDialog();

    void showUpdateFound(const UpdateItem& item, const UpdateState& state,
                         std::function<void(UserUpdateChoice)> reply) override;
    void showUpdateNotFound(const UpdateError& error) override;
    void showUpdaterError(const UpdateError& error) override;
    void showDownloadProgress(std::uint64_t received, std::optional<std::uint64_t> total) override;
    void showInstallingUpdate(const UpdateItem& item) override;
    void dismissUpdate() override;

private:
    void answer(UserUpdateChoice choice);
    void showMessage(const QString& text);
    void present();

    QLabel* message_;
    QLabel* notes_;
    QProgressBar* progress_;
    QPushButton* install_;
    QPushButton* skip_;
    QPushButton* later_;
    QPushButton* close_;
    std::function<void(UserUpdateChoice)> reply_;
};
