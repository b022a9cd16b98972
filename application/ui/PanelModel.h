#pragma once
// PanelModel: the popover's state as the QML views read it. It turns the
// published AppOutputPopoverState into two list models of application
// cards (playing, other), each with its device rows, answers the views'
// layout questions (the two scroll areas' heights), keeps which card is
// expanded, and carries the user's actions to the menu-bar controller.
//
// Cards move when the state changes under the pointer (an app starts or
// stops and its card changes groups, a card comes or goes). A click that
// lands on a card which moved a moment ago was aimed at what was there
// before — another card's row, or its own "Follow System" — so it is
// ignored; the user's own taps move nothing that counts.
//
// A new PanelModel is made for every opening of the popover, so which card
// is expanded starts afresh. It stops observing the model when the popover
// closes (detach()), since the model may go before the window does, or
// when it goes itself. Main thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "application/menubar/MenuBarController.h"
#include "application/ui/ObjectListModel.h"
#include "platform/dispatch/Time.h"

class SystemSection;
class PanelApp;

class PanelModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString systemName READ systemName NOTIFY stateChanged)
    Q_PROPERTY(QString systemNameAccessible READ systemNameAccessible NOTIFY stateChanged)
    /// "Update to <version>…", or empty without an update.
    Q_PROPERTY(QString updateText READ updateText NOTIFY stateChanged)
    /// "Your choices could not be saved: <reason>", or empty while they are.
    Q_PROPERTY(QString unsavedNotice READ unsavedNotice NOTIFY stateChanged)
    /// Whether "Start at Login" is on, as read when the panel opened and
    /// after each change.
    Q_PROPERTY(bool startsAtLogin READ startsAtLogin NOTIFY startAtLoginChanged)
    /// Why the last change of "Start at Login" failed, or empty.
    Q_PROPERTY(QString startAtLoginNote READ startAtLoginNote NOTIFY startAtLoginChanged)
    Q_PROPERTY(QObject* playingApps READ playingApps CONSTANT)
    Q_PROPERTY(QObject* otherApps READ otherApps CONSTANT)
    Q_PROPERTY(QString otherCount READ otherCount NOTIFY stateChanged)
    Q_PROPERTY(QString expandedApp READ expandedApp NOTIFY expansionChanged)
    Q_PROPERTY(bool otherExpanded READ otherExpanded NOTIFY expansionChanged)
    Q_PROPERTY(QObject* system READ system CONSTANT)
    Q_PROPERTY(int width READ width CONSTANT)
    Q_PROPERTY(int contentHeightLimit READ contentHeightLimit CONSTANT)
    /// The last change of which cards show came from a tap and is to be
    /// animated: motion is not reduced. Changes that follow the state
    /// (an app starting or stopping) happen at once.
    Q_PROPERTY(bool animatesExpansion READ animatesExpansion NOTIFY animatesExpansionChanged)
    /// The palette's dark column is in use.
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)

public:
    /// How long after a card moved a click on it is ignored, in seconds:
    /// the time to see the move and not click.
    static constexpr double kMovedClickGrace = 0.5;

    PanelModel(MenuBarController::PopoverContent content, bool animates, QObject* parent = nullptr);
    ~PanelModel() override;

    /// Stops following the model and its actions; the view keeps what it
    /// shows until it is replaced.
    void detach();

    QString systemName() const;
    QString systemNameAccessible() const;
    QString updateText() const;
    QString unsavedNotice() const;
    bool startsAtLogin() const { return startsAtLogin_; }
    QString startAtLoginNote() const { return startAtLoginNote_; }
    QObject* playingApps() const { return playing_; }
    QObject* otherApps() const { return other_; }
    QString otherCount() const { return QString::number(other_->count()); }
    QString expandedApp() const { return expanded_; }
    bool otherExpanded() const { return otherExpanded_; }
    QObject* system() const;
    int width() const { return content_.width; }
    int contentHeightLimit() const { return content_.contentHeightLimit; }
    bool animatesExpansion() const { return animates_ && tapped_; }
    bool dark() const { return dark_; }
    void setDark(bool dark) {
        if (dark == dark_) return;
        dark_ = dark;
        emit darkChanged();
    }

    /// Height of the app list's scroll area for the measured heights of the
    /// app list, of the system section and of the unsaved notice (0 while
    /// none shows): the lists and the notice stay within the height limit.
    Q_INVOKABLE double appListHeight(double contentHeight, double deviceContentHeight, double noticeHeight) const;
    /// Height of the system section's scroll area.
    Q_INVOKABLE double systemListHeight(double deviceContentHeight) const;

    /// A tap on a card's header: it becomes the only expanded card, or none.
    Q_INVOKABLE void toggleApp(const QString& appId);
    Q_INVOKABLE void toggleOther();

    /// A device row: adds the output to the app's, or removes a saved one.
    Q_INVOKABLE void select(const QString& appId, const QString& uid);
    /// The "Follow System" row; nothing when the app follows it already.
    Q_INVOKABLE void followSystem(const QString& appId);
    /// The app volume slider moved to `value` (0…1).
    Q_INVOKABLE void setAppVolume(const QString& appId, double value);
    Q_INVOKABLE void authorize();
    Q_INVOKABLE void checkForUpdates();
    /// The "Start at Login" item: turns it on or off, and reads again what
    /// it is now (as it was, when the change failed, with the note).
    Q_INVOKABLE void setStartsAtLogin(bool enabled);
    Q_INVOKABLE void quit();

    /// The theme icon that draws the symbol `name` ("chevron.down", ...).
    Q_INVOKABLE QString symbol(const QString& name) const;

signals:
    void stateChanged();
    void expansionChanged();
    void animatesExpansionChanged();
    void darkChanged();
    void startAtLoginChanged();

private:
    void reload();
    void chooseInitialApp();
    // Told before the expansion changes, so the views know how to show it.
    void setTapped(bool tapped);
    void fill(PanelApp& card, const AppOutputPopoverState::App& app) const;
    const AppOutputPopoverState& state() const { return content_.model->state(); }
    /// The panel as shown, top to bottom, as far as what takes clicks and
    /// what takes room goes: each entry a key (an app's id for its card's
    /// header, rowKey() for a row of an expanded card, empty for the "Other
    /// apps" button, others for what only takes room) and what of it
    /// decides its height.
    std::vector<std::pair<QString, QString>> shownOrder() const;
    void addShown(std::vector<std::pair<QString, QString>>& order, const PanelApp& card) const;
    /// A device row's key: the app's id and the row's ("Follow System": none).
    static QString rowKey(const QString& appId, const QString& uid);
    /// Takes the panel as shown now; `byState` when the state changed it, so
    /// that everything from the first change on counts as moved.
    void noteShownOrder(bool byState);
    /// A click on `entry` (a key of shownOrder()) comes too soon after it moved.
    bool justMoved(const QString& entry) const;

    MenuBarController::PopoverContent content_;
    const bool animates_;
    ObjectListModel* playing_;
    ObjectListModel* other_;
    SystemSection* system_ = nullptr;
    std::size_t observer_ = 0;
    QString expanded_;
    bool otherExpanded_ = false;
    bool tapped_ = false;
    bool dark_ = false;
    bool startsAtLogin_ = false;
    QString startAtLoginNote_;
    std::vector<std::string> ids_;
    std::set<std::string> playingIds_;
    std::vector<std::pair<QString, QString>> shown_;
    std::set<QString> moved_;
    Nanos movedAt_{};
};
