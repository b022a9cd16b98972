/*
 * Turns the popover state into two lists of card items, playing apps and other apps, and carries
 * the views' clicks back to the action callbacks. A state change arrives through the observer at
 * reload(), which syncs both lists, has fill() write each card and its output rows, settles which
 * card is expanded and then signals. A flat record of the layout, top to bottom, is kept
 * alongside: when new state shifts entries, clicks on them are dropped for a short grace time, so
 * a click does not hit a row that slid under the pointer. After detach() the callbacks can no
 * longer be reached.
 */
#include "application/ui/PanelModel.h"

#include <algorithm>
#include <cmath>

#include "application/routing/AppVolumeTargets.h"
#include "application/ui/PanelItems.h"
#include "application/ui/SymbolIcons.h"
#include "application/ui/SystemSection.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/LocalizedText.h"

namespace {

using State = AppOutputPopoverState;
using Mark = State::OutputMark;
using Notice = State::VolumeNotice;

QString text(const std::string& s) { return QString::fromStdString(s); }

// Saved outputs share one symbol whether online or offline; fillOutput() tells them apart by the
// offline flag. The switch has no default, so the return below it is reached just for a value
// outside the listed marks.
QString markSymbol(Mark mark) {
    switch (mark) {
        case Mark::saved:
        case Mark::savedOffline: return QStringLiteral("bookmark");
        case Mark::notSelected: return QStringLiteral("circle");
        case Mark::currentSelected:
        case Mark::selected: return QStringLiteral("checkmark.circle.fill");
        case Mark::currentSystem: return QStringLiteral("speaker.wave.2.fill");
    }
    return {};
}

QString markValue(Mark mark) {
    switch (mark) {
        case Mark::currentSystem: return QStringLiteral("Current system output");
        case Mark::currentSelected: return QStringLiteral("Current output, selected");
        case Mark::notSelected: return QStringLiteral("Not selected");
        case Mark::selected: return QStringLiteral("Selected");
        case Mark::saved: return QStringLiteral("Saved output");
        case Mark::savedOffline: return QStringLiteral("Saved output, offline");
    }
    return {};
}

// Wider than inUse in fillOutput(): an output that is selected but not current is accented without
// being drawn as in use.
bool accented(Mark mark) { return mark == Mark::currentSystem || mark == Mark::currentSelected || mark == Mark::selected; }

void fillOutput(PanelOutput& row, const State::Output& output, Mark mark) {
    row.outputId = text(output.id);
    row.name = text(output.name);
    row.symbol = text(output.symbol);
    row.markSymbol = markSymbol(mark);
    row.icon = SymbolIcons::iconName(row.symbol);
    row.markIcon = SymbolIcons::iconName(row.markSymbol);
    row.accent = accented(mark);
    row.inUse = mark == Mark::currentSystem || mark == Mark::currentSelected;
    // Marks without a subtitle leave it empty, and addShown() reads that emptiness as a one-line
    // row. A mark that gains or loses a subtitle therefore counts as a layout change for the rows
    // below it.
    row.subtitle = mark == Mark::currentSystem ? QStringLiteral("Current output")
                   : mark == Mark::saved       ? QStringLiteral("Saved")
                                               : QString();
    row.subtitleAccent = mark == Mark::currentSystem;
    row.offline = mark == Mark::savedOffline;
    row.accessibleValue = markValue(mark);
    row.helpText = mark == Mark::savedOffline ? QStringLiteral("Remove saved output") : row.name;
    // One signal serves all the properties, so it is sent after the last of them is written; a
    // binding that reads several sees them agree.
    emit row.changed();
}

// `outputs` and `marks` run in parallel: index i must mean the same output in both. Rows are keyed
// by output id, so a row whose id stays keeps its object and is refilled in place.
void syncOutputs(ObjectListModel& model, const std::vector<const State::Output*>& outputs,
                 const std::vector<Mark>& marks) {
    model.sync(
        outputs.size(), [&](std::size_t i) { return text(outputs[i]->id); }, [] { return new PanelOutput; },
        [&](QObject* item, std::size_t i) { fillOutput(*static_cast<PanelOutput*>(item), *outputs[i], marks[i]); });
}

QString noticeButton(Notice notice) {
    switch (notice) {
        case Notice::allowAccess: return QStringLiteral("Allow Access");
        case Notice::openSettings: return QStringLiteral("Open System Settings");
        case Notice::requestingAccess:
        case Notice::notApplied: return {};
    }
    return {};
}

}  // namespace

PanelModel::PanelModel(MenuBarController::PopoverContent content, bool animates, QObject* parent)
    : QObject(parent),
      content_(std::move(content)),
      animates_(animates),
      playing_(new ObjectListModel(PanelApp::staticMetaObject, this)),
      other_(new ObjectListModel(PanelApp::staticMetaObject, this)) {
    if (content_.systemControls) system_ = new SystemSection(content_.systemControls, this);
    if (content_.startsAtLogin) startsAtLogin_ = content_.startsAtLogin();
    if (content_.model) {
        // The callback holds a QPointer, which turns null when this object is destroyed, so a late
        // notification does nothing.
        QPointer<PanelModel> self = this;
        observer_ = content_.model->addObserver([self] {
            if (self) self->reload();
        });
    }
    reload();
    chooseInitialApp();
    // The list as it opens moved nothing the user aimed at.
    noteShownOrder(false);
    // The first reload() compared the list with an empty record and marked each entry as moved.
    // Without this the first clicks after opening would be ignored during the grace time.
    moved_.clear();
}

PanelModel::~PanelModel() { detach(); }

// Can run more than once: the first call empties content_, so the destructor's call finds no model
// and does not remove the observer again. The removal has to come first, as it needs the model
// that the next line lets go.
void PanelModel::detach() {
    if (content_.model) content_.model->removeObserver(observer_);
    content_ = {};
}

QObject* PanelModel::system() const { return system_; }

QString PanelModel::systemName() const { return content_.model ? text(state().systemName) : QString(); }

QString PanelModel::systemNameAccessible() const { return QStringLiteral("System output: ") + systemName(); }

QString PanelModel::updateText() const {
    if (!content_.model || !state().updateVersion) return {};
    return QStringLiteral("Update to ") + text(*state().updateVersion) + QStringLiteral("…");
}

QString PanelModel::unsavedNotice() const {
    if (!content_.model || !state().unsavedReason) return {};
    return text(State::unsavedNotice(*state().unsavedReason));
}

// The app list wants its content height but at least 84, and gives way to what the limit leaves.
// With a limit of 600, no notice and device content of 300, the system list takes 230 and 370
// remain: content of 500 gets 370, content of 50 gets 84. If less than 84 remains, the remainder
// wins.
double PanelModel::appListHeight(double contentHeight, double deviceContentHeight, double noticeHeight) const {
    return std::min(content_.contentHeightLimit - noticeHeight - systemListHeight(deviceContentHeight),
                    std::max(84.0, contentHeight));
}

double PanelModel::systemListHeight(double deviceContentHeight) const {
    return std::clamp(deviceContentHeight, 60.0, 230.0);
}

// Picks the first playing app, or the first app at all when none plays. In the second case its
// card sits among the other apps, so that group is opened too, or the expanded card would be
// hidden. With no apps nothing is expanded.
void PanelModel::chooseInitialApp() {
    setTapped(false);
    expanded_.clear();
    otherExpanded_ = false;
    if (content_.model) {
        const auto& apps = state().apps;
        const auto playing = std::find_if(apps.begin(), apps.end(), [](const auto& app) { return app.playing; });
        const auto chosen = playing != apps.end() ? playing : apps.begin();
        if (chosen != apps.end()) {
            expanded_ = text(chosen->id);
            otherExpanded_ = !chosen->playing;
        }
    }
    emit expansionChanged();
}

// Callers set this before they emit expansionChanged(), so a view reacting to that signal can
// already tell a user's tap from a change made by the state.
void PanelModel::setTapped(bool tapped) {
    if (tapped == tapped_) return;
    tapped_ = tapped;
    if (animates_) emit animatesExpansionChanged();
}

// One card at a time is expanded: a tap on another card replaces it, a tap on the same one closes
// it. The new layout is recorded without marking moves, since the user caused it, and the next
// reload() compares against it.
void PanelModel::toggleApp(const QString& appId) {
    if (justMoved(appId)) return;
    setTapped(true);
    expanded_ = expanded_ == appId ? QString() : appId;
    noteShownOrder(false);
    emit expansionChanged();
}

void PanelModel::toggleOther() {
    // The empty string is the key shownOrder() gives the header of the other apps.
    if (justMoved(QString())) return;
    setTapped(true);
    otherExpanded_ = !otherExpanded_;
    noteShownOrder(false);
    emit expansionChanged();
}

// With an empty uid this is the key of the card's "Follow System" row. The line break keeps it
// distinct from the plain app id, which is the key of the card's header.
QString PanelModel::rowKey(const QString& appId, const QString& uid) { return appId + QLatin1Char('\n') + uid; }

// Adds one entry for a closed card, and one for each part of an expanded card. The first of the
// pair identifies the entry for justMoved(); the second holds what can alter its height, so a
// change there is noticed even when the keys stay the same.
void PanelModel::addShown(std::vector<std::pair<QString, QString>>& order, const PanelApp& card) const {
    const bool expanded = card.appId == expanded_;
    order.emplace_back(card.appId, expanded ? QStringLiteral("expanded") : QString());
    if (!expanded) return;
    // Top to bottom as the card lays them out; a text that shows or not,
    // or a row with a second line, changes what is under the pointer below.
    const auto shows = [](const QString& text) { return text.isEmpty() ? QString() : QStringLiteral("shown"); };
    order.emplace_back(QStringLiteral("notice\n") + card.appId, shows(card.notice) + shows(card.noticeButton));
    order.emplace_back(rowKey(card.appId, QString()), QString());
    order.emplace_back(QStringLiteral("status\n") + card.appId, shows(card.status));
    const auto rows = [&](const ObjectListModel& list) {
        for (const QObject* object : list.items()) {
            const auto* row = static_cast<const PanelOutput*>(object);
            order.emplace_back(rowKey(card.appId, row->outputId), shows(row->subtitle));
        }
    };
    rows(*card.outputs);
    // The count stands for the group's heading: a virtual output that comes or goes makes this
    // entry differ, and it and everything after it count as moved.
    order.emplace_back(QStringLiteral("virtual\n") + card.appId, QString::number(card.virtualOutputs->count()));
    rows(*card.virtualOutputs);
}

// Must list entries in the order the view shows them, because noteShownOrder() takes everything
// after the first difference as shifted. Other apps' cards are left out while their group is
// closed.
std::vector<std::pair<QString, QString>> PanelModel::shownOrder() const {
    std::vector<std::pair<QString, QString>> order;
    if (!content_.model) return order;
    order.emplace_back(QStringLiteral("unsaved"),
                       unsavedNotice().isEmpty() && startAtLoginNote_.isEmpty() ? QString() : QStringLiteral("shown"));
    for (const QObject* card : playing_->items()) addShown(order, *static_cast<const PanelApp*>(card));
    if (other_->count() > 0) {
        order.emplace_back(QString(), otherExpanded_ ? QStringLiteral("expanded") : QString());
        if (otherExpanded_) {
            for (const QObject* card : other_->items()) addShown(order, *static_cast<const PanelApp*>(card));
        }
    }
    return order;
}

void PanelModel::noteShownOrder(bool byState) {
    auto order = shownOrder();
    if (byState) {
        // What is above the first change keeps its place; the rest moved.
        const auto first = std::mismatch(order.begin(), order.end(), shown_.begin(), shown_.end()).first;
        // Say the cards were X, Y, Z, all closed, and are now X, W, Y, Z: the first difference is
        // W, so W, Y and Z are held back and X still takes clicks. If the list merely lost its
        // end, `first` is at the end and the sizes differ, which leaves moved_ empty. With no
        // difference, earlier marks and their time stay as they are.
        if (first != order.end() || order.size() != shown_.size()) {
            moved_.clear();
            for (auto entry = first; entry != order.end(); ++entry) moved_.insert(entry->first);
            movedAt_ = RunLoop::main().now();
        }
    }
    shown_ = std::move(order);
}

// Marks expire by age rather than by being cleared, so moved_ may still hold old entries that no
// longer block anything.
bool PanelModel::justMoved(const QString& entry) const {
    return moved_.contains(entry) && toSeconds(RunLoop::main().now() - movedAt_) < kMovedClickGrace;
}

void PanelModel::reload() {
    if (!content_.model) return;
    // What the new state changes in the cards is shown at once.
    setTapped(false);
    const auto& s = state();
    std::vector<std::string> ids;
    std::set<std::string> playingIds;
    std::vector<const State::App*> playing;
    std::vector<const State::App*> other;
    for (const auto& app : s.apps) {
        ids.push_back(app.id);
        if (app.playing) playingIds.insert(app.id);
        (app.playing ? playing : other).push_back(&app);
    }
    const auto make = [] { return new PanelApp; };
    // The returned lambda refers to the caller's vector, not a copy; that holds because sync()
    // uses it while `playing` and `other` are still in scope.
    const auto fillFrom = [this](const std::vector<const State::App*>& apps) {
        return [this, &apps](QObject* item, std::size_t i) { fill(*static_cast<PanelApp*>(item), *apps[i]); };
    };
    // The lists own their items separately, so an app that starts or stops playing loses its card
    // in one and gets a new PanelApp in the other. Only an app that stays in its list keeps its
    // object.
    playing_->sync(playing.size(), [&](std::size_t i) { return text(playing[i]->id); }, make, fillFrom(playing));
    other_->sync(other.size(), [&](std::size_t i) { return text(other[i]->id); }, make, fillFrom(other));

    // The expansion follows the list as the user left it: a new list (or
    // the expanded app gone) chooses afresh; an expanded app that stopped
    // playing stays visible among the other apps.
    const std::vector<std::string> oldIds = std::exchange(ids_, ids);
    const std::set<std::string> oldPlaying = std::exchange(playingIds_, playingIds);
    const std::string expanded = expanded_.toStdString();
    // A user who closed every card leaves `expanded` empty, and then a newly listed app opens
    // nothing, unless the list was empty before.
    if (oldIds != ids_ && (oldIds.empty() || (!expanded.empty() && std::find(ids_.begin(), ids_.end(), expanded) ==
                                                                       ids_.end()))) {
        chooseInitialApp();
    } else if (oldPlaying != playingIds_ && oldPlaying.contains(expanded) && !playingIds_.contains(expanded) &&
               !otherExpanded_) {
        otherExpanded_ = true;
        emit expansionChanged();
    }
    // Comes after the expansion is settled, so a card opened or closed by the new state counts
    // among the moves.
    noteShownOrder(true);
    emit stateChanged();
}

// Needs content_.model, which reload() has checked. The card's two output lists are synced here as
// well, so row objects last across refills of the card.
void PanelModel::fill(PanelApp& card, const State::App& app) const {
    const auto& s = state();
    card.appId = text(app.id);
    card.name = text(app.name);
    card.iconSource = app.icon ? SymbolIcons::appIconSource(text(app.icon->name)) : QString();
    card.playing = app.playing;
    card.destination = text(s.destination(app));
    // Just the reading half of the binding is used here, hence the empty setter; setAppVolume()
    // supplies a real one.
    const float volume = content_.model->appVolumeBinding(app, {}).get();
    card.volume = static_cast<double>(volume);
    card.volumePercent = QString::fromStdString(LocalizedText::percent(static_cast<double>(app.volume)));
    card.volumeName = QStringLiteral("App volume for ") + card.name;
    card.volumeHelp = QStringLiteral("Changes the volume of ") + card.name + QStringLiteral(" only.");
    card.notice = app.volumeNotice ? text(State::noticeText(*app.volumeNotice)) : QString();
    card.noticeButton = app.volumeNotice ? noticeButton(*app.volumeNotice) : QString();
    card.status = app.status ? text(*app.status) : QString();
    // An app without selections is one that follows the system; followSystem() relies on the same
    // rule.
    card.followsSystem = app.selections.empty();
    const Mark follow = card.followsSystem ? Mark::selected : Mark::notSelected;
    card.followMarkSymbol = markSymbol(follow);
    card.followMarkIcon = SymbolIcons::iconName(card.followMarkSymbol);
    card.followValue = card.followsSystem ? QStringLiteral("Selected") : QStringLiteral("Not selected");

    // Virtual outputs the app uses or has saved are among its main rows.
    const auto targets = AppVolumeTargets::uids(app.liveOutputs, std::nullopt, s.systemOutputs);
    std::vector<const State::Output*> main;
    std::vector<const State::Output*> virtuals;
    // For example, a virtual output that the app neither selected nor plays on goes to the virtual
    // group; once selected, it moves to the main rows at the next reload. Outputs that are not
    // virtual are main rows in any case.
    for (const auto& output : s.outputs) {
        const bool shown = !output.isVirtual || app.selections.contains(output.id) || targets.contains(output.id);
        (shown ? main : virtuals).push_back(&output);
    }
    for (const auto& output : app.offline) main.push_back(&output);
    // Built in the order of the list passed in, which is what syncOutputs() expects of its two
    // vectors.
    const auto marks = [&](const std::vector<const State::Output*>& outputs) {
        std::vector<Mark> result;
        for (const auto* output : outputs) result.push_back(s.outputMark(*output, app));
        return result;
    };
    syncOutputs(*card.outputs, main, marks(main));
    syncOutputs(*card.virtualOutputs, virtuals, marks(virtuals));
    emit card.changed();
}

// Each action runs from a copy: it may close the popover, which detaches
// this model and lets go of the actions.
void PanelModel::select(const QString& appId, const QString& uid) {
    if (justMoved(rowKey(appId, uid))) return;
    if (const auto select = content_.select) select(uid.toStdString(), appId.toStdString());
}

// Passing no output id asks for the system output. An app that already has no selections, or is
// not listed, is left alone, so a repeated tap sends nothing.
void PanelModel::followSystem(const QString& appId) {
    if (!content_.model || !content_.select || justMoved(rowKey(appId, QString()))) return;
    const std::string id = appId.toStdString();
    for (const auto& app : state().apps) {
        if (app.id == id && !app.selections.empty()) {
            const auto select = content_.select;
            select(std::nullopt, id);
            return;
        }
    }
}

void PanelModel::setAppVolume(const QString& appId, double value) {
    if (!content_.model || !content_.adjustVolume) return;
    // Starts as a bare entry with just the id, which is what the binding gets if the app has left
    // the list meanwhile.
    State::App app;
    app.id = appId.toStdString();
    for (const auto& listed : state().apps) {
        if (listed.id == app.id) app = listed;
    }
    // The setter captures this copy and not the model, so it stays valid if the call leads to
    // detach(). It also swaps the arguments: the binding passes id then volume, the action takes
    // volume then id.
    const auto adjust = content_.adjustVolume;
    content_.model->appVolumeBinding(app, [adjust](const std::string& id, float v) { adjust(v, id); })
        .set(static_cast<float>(value));
}

void PanelModel::authorize() {
    if (const auto authorize = content_.authorize) authorize();
}

void PanelModel::checkForUpdates() {
    if (const auto check = content_.checkForUpdates) check();
}

// The setting is read back rather than assumed to equal `enabled`, so a refused change shows the
// real state along with the failure text. A success clears the earlier note.
void PanelModel::setStartsAtLogin(bool enabled) {
    if (!content_.setStartsAtLogin) return;
    const auto failure = content_.setStartsAtLogin(enabled);
    startAtLoginNote_ = failure ? text(*failure) : QString();
    if (content_.startsAtLogin) startsAtLogin_ = content_.startsAtLogin();
    // Also when nothing changed: the item the view toggled shows what is.
    emit startAtLoginChanged();
}

void PanelModel::quit() {
    if (const auto quit = content_.quit) quit();
}

QString PanelModel::symbol(const QString& name) const { return SymbolIcons::iconName(name); }
