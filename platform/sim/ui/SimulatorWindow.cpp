/*
 * Shows the simulated Mac's devices, default output, applications and recording permission in one
 * window and lets a person change them. A control does not act from its signal handler: the change
 * is posted to the main run loop, runs against the hardware or the privacy store's state file, and
 * is followed by a refresh that reads the real state back. The same refresh runs on a timer while
 * the window is shown, so changes made elsewhere appear too. Refreshes block the controls'
 * signals, or showing a value would be taken for a choice. Deferred work holds a weak reference to
 * the window and checks it before touching any row.
 */
#include "platform/sim/ui/SimulatorWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <cmath>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Workspace.h"
#include "platform/hal/AudioHardwareImplementation.h"
#include "platform/sim/privacy/PrivacyStoreState.h"
#include "platform/sim/privacy/StateWatcher.h"

namespace sim::ui {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// A spec without a name is shown by its UID, so that no row or menu entry is blank.
QString nameOf(const DeviceSpec& spec) { return text(spec.name.empty() ? spec.uid : spec.name); }

// What the privacy store's state file says of the permission, by its word.
struct PermissionChoice {
    // Serves as the combo box's item data: it is written to the file as the choice and looked up
    // again to show the current one, so it must match the store's spelling exactly.
    const char* word;
    const char* shown;
};
constexpr PermissionChoice kPermissions[] = {
    {"granted", "Granted"}, {"denied", "Denied"}, {"undetermined", "Not yet asked"}};

// Changes the privacy store's state as the store itself would, and tells
// this process's registrations at once; a store that said nothing sensible
// is replaced, with a line saying so.
void changePermission(const std::function<void(privacy::State&)>& change) {
    // For an unusable file the state read here is the fresh system's, so the change lands on
    // defaults: choosing "Deny it" over a broken file writes "undetermined" with a denying answer.
    auto reading = privacy::read();
    if (reading.problem) {
        SystemLog::log("[simulator] The privacy store's state file " + privacy::statePath().string() + " is " +
                       *reading.problem + "; it is replaced with the choice made in the window");
    }
    // Fields the change leaves alone, such as the request count and a preflight override, are
    // written back as they were read.
    change(reading.state);
    if (!privacy::write(reading.state)) {
        SystemLog::log("[simulator] Could not write the privacy store's state file " + privacy::statePath().string());
        return;
    }
    // Must follow the write, because the announcement compares the file's present bytes with those
    // last announced. The active watcher of the file then counts this change as told and does not
    // post it a second time.
    privacy::StateWatcher::announceChangeByStore();
}

void labelAs(QWidget* widget, const QString& name) {
    widget->setAccessibleName(name);
    widget->setObjectName(name);
}

}  // namespace

// Null when no hardware is installed or when it is not the simulated kind; the cast covers both.
std::unique_ptr<SimulatorWindow> SimulatorWindow::forInstalledHardware() {
    auto hardware = std::dynamic_pointer_cast<SimulatedAudioHardware>(AudioHardwareImplementation::installed());
    if (!hardware) return nullptr;
    return std::make_unique<SimulatorWindow>(std::move(hardware));
}

int SimulatorWindow::meterValue(float peak) {
    // Written as a negation so that NaN is caught along with zero and negative peaks; the
    // logarithm has no usable value for them.
    if (!(peak > 0)) return 0;
    const double decibels = 20 * std::log10(static_cast<double>(peak));
    // Maps the decibel range from the floor up to 0 dB onto 0 to 1. A peak of 1.0 is 0 dB and
    // gives 100, a peak at the floor gives 0, and a peak of 2.0, about +6 dB, is clamped to 100.
    // With a floor of -60, a peak of 0.5 (about -6 dB) would show as 90.
    const double share = (decibels - kMeterFloorDecibels) / -kMeterFloorDecibels;
    return static_cast<int>(std::lround(std::clamp(share, 0.0, 1.0) * 100));
}

// self_ owns a small cell holding this window's address, not the window itself. Closures keep a
// weak pointer to the cell, and locking it fails once the window is gone.
SimulatorWindow::SimulatorWindow(std::shared_ptr<SimulatedAudioHardware> hardware, QWidget* parent)
    : QWidget(parent, Qt::Window), hardware_(std::move(hardware)), self_(std::make_shared<SimulatorWindow*>(this)) {
    setWindowTitle(QString::fromUtf8(kTitle));
    setObjectName(QStringLiteral("SimulatorWindow"));
    // It opens beside the program's panel and must not take the focus from it.
    setAttribute(Qt::WA_ShowWithoutActivating);

    // The rows are settled here and none is added or removed later, which is why handlers may keep
    // a row's index. Aggregates get no row, though one can still appear as the current system
    // output.
    const auto aggregates = hardware_->aggregateIDs();
    for (const auto id : hardware_->deviceIDs()) {
        if (std::find(aggregates.begin(), aggregates.end(), id) != aggregates.end()) continue;
        if (auto spec = hardware_->deviceSpec(id)) devices_.push_back({std::move(*spec), id});
    }
    for (const auto id : hardware_->processIDs()) apps_.push_back({id});

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(devicesSection());
    layout->addWidget(systemOutputSection());
    layout->addWidget(applicationsSection());
    layout->addWidget(permissionSection());
    layout->addStretch();
    // Comes after all the sections, since it uses the widgets they create.
    refresh();

    auto& workspace = Workspace::shared();
    // Installing an empty handler is the way to get hold of the previous one, which the real
    // handler below needs to capture before it can be installed.
    previousURLHandler_ = workspace.setURLHandler({});
    std::weak_ptr<SimulatorWindow*> weak = self_;
    workspace.setURLHandler([weak, previous = previousURLHandler_](const std::string& url) {
        // Other addresses go to the handler that was there before; with none, the answer is false.
        if (!url.starts_with(kSystemSettingsScheme)) return previous && previous(url);
        const auto self = weak.lock();
        if (!self) return false;
        // The only pane the simulated Mac has is the privacy one.
        (*self)->showCapturePermission();
        return true;
    });
}

SimulatorWindow::~SimulatorWindow() {
    // Puts back the handler found at construction, whatever is installed by now, so anything that
    // chained onto this window's handler has to be removed first.
    Workspace::shared().setURLHandler(std::move(previousURLHandler_));
    // A window destroyed while visible does not reach this class's hideEvent, because the base
    // destructor runs after this part is gone. Metering is therefore ended here; for a hidden
    // window this does nothing.
    stopWatching();
}

// A closed window costs nothing: metering keeps the simulator's clock
// running even with nothing else to play.
void SimulatorWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    startWatching();
}

void SimulatorWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    stopWatching();
}

void SimulatorWindow::startWatching() {
    // The timer doubles as the "watching" flag. Show events can come repeatedly, for instance when
    // a minimized window is restored, and the flag keeps each switching on of metering paired with
    // one switching off.
    if (timer_) return;
    hardware_->setLevelMetering(true);
    std::weak_ptr<SimulatorWindow*> weak = self_;
    timer_ = Timer::scheduledRepeating(kRefreshInterval, kRefreshInterval / 2, [weak] {
        if (const auto self = weak.lock()) (*self)->refresh();
    });
    // Brings the controls up to date at once instead of after the first interval.
    refresh();
}

void SimulatorWindow::stopWatching() {
    if (!timer_) return;
    timer_->invalidate();
    timer_.reset();
    hardware_->setLevelMetering(false);
}

void SimulatorWindow::showCapturePermission() {
    if (isMinimized()) showNormal();
    show();
    if (QGuiApplication::platformName() != QStringLiteral("offscreen")) raise();  // offscreen warns instead
    // Showing the window does not activate it (see the attribute set in the constructor), so a
    // request for the settings has to ask for that explicitly.
    activateWindow();
    permission_->setFocus(Qt::OtherFocusReason);
}

QWidget* SimulatorWindow::devicesSection() {
    auto* box = new QGroupBox(QStringLiteral("Devices"));
    auto* grid = new QGridLayout(box);
    for (std::size_t r = 0; r < devices_.size(); ++r) {
        auto& row = devices_[r];
        const auto name = nameOf(row.spec);
        const int line = static_cast<int>(r);
        grid->addWidget(new QLabel(name), line, 0);

        row.uid = new QLabel(text(row.spec.uid));
        row.uid->setTextInteractionFlags(Qt::TextSelectableByMouse);
        labelAs(row.uid, name + QStringLiteral(": UID"));
        grid->addWidget(row.uid, line, 1);

        row.plugged = new QCheckBox(QStringLiteral("Plugged in"));
        labelAs(row.plugged, name + QStringLiteral(": plugged in"));
        // Captures the row's index rather than its device ID, because the ID changes when the
        // device is plugged in again or reconnected.
        connect(row.plugged, &QCheckBox::toggled, this, [this, r](bool in) { plug(r, in); });
        grid->addWidget(row.plugged, line, 2, Qt::AlignLeft);

        row.level = new QProgressBar;
        row.level->setRange(0, 100);
        row.level->setTextVisible(false);
        labelAs(row.level, name + QStringLiteral(": level"));
        grid->addWidget(row.level, line, 3);

        if (row.spec.airPlayReceiver) {
            row.reconnect = new QPushButton(QStringLiteral("Reconnect"));
            labelAs(row.reconnect, name + QStringLiteral(": reconnect under a new session"));
            connect(row.reconnect, &QPushButton::clicked, this, [this, r] { reconnect(r); });
            grid->addWidget(row.reconnect, line, 4);
        }
    }
    return box;
}

QWidget* SimulatorWindow::systemOutputSection() {
    auto* box = new QGroupBox(QStringLiteral("System output"));
    auto* layout = new QVBoxLayout(box);
    systemOutput_ = new QComboBox;
    labelAs(systemOutput_, QStringLiteral("System output"));
    connect(systemOutput_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0) return;
        const auto device = systemOutput_->itemData(index).value<AudioObjectID>();
        // Holds the hardware itself and not the window, so the choice takes effect even if the
        // window is destroyed before the run loop gets to it.
        post([hardware = hardware_, device] { hardware->setDefaultOutput(device); });
    });
    layout->addWidget(systemOutput_);
    return box;
}

QWidget* SimulatorWindow::applicationsSection() {
    auto* box = new QGroupBox(QStringLiteral("Applications"));
    auto* grid = new QGridLayout(box);
    for (std::size_t r = 0; r < apps_.size(); ++r) {
        auto& row = apps_[r];
        const auto spec = hardware_->processSpec(row.process);
        // A process that has already gone gets no widgets; refresh() skips a row without a
        // checkbox.
        if (!spec) continue;
        const auto app = Workspace::shared().runningApplication(spec->pid);
        const auto name = app && !app->localizedName.empty() ? text(app->localizedName) : text(spec->bundleID);
        const int line = static_cast<int>(r);
        grid->addWidget(new QLabel(name), line, 0);
        grid->addWidget(new QLabel(text(spec->bundleID)), line, 1);
        row.playing = new QCheckBox(QStringLiteral("Playing"));
        labelAs(row.playing, name + QStringLiteral(": playing"));
        connect(row.playing, &QCheckBox::toggled, this, [this, process = row.process](bool playing) {
            post([hardware = hardware_, process, playing] { hardware->setProcessPlaying(process, playing); });
        });
        grid->addWidget(row.playing, line, 2, Qt::AlignLeft);
    }
    return box;
}

// Named as the program's notice names it ("System Audio Recording
// required", "Open System Settings"), so that the person sees where it led.
QWidget* SimulatorWindow::permissionSection() {
    auto* box = new QGroupBox(QStringLiteral("System Settings: Privacy"));
    auto* grid = new QGridLayout(box);
    permission_ = new QComboBox;
    // Filled before the signal is connected: the first item added moves the index from -1 to 0,
    // which would otherwise be posted as a choice of "Granted".
    for (const auto& choice : kPermissions) permission_->addItem(QString::fromUtf8(choice.shown), choice.word);
    labelAs(permission_, QStringLiteral("System Audio Recording for Vantrel"));
    permission_->setAccessibleDescription(QStringLiteral("Whether Vantrel may record other applications' sound"));
    connect(permission_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0) return;
        const auto word = permission_->itemData(index).toString().toStdString();
        // The word is copied into the posted closure, which runs later; the inner one may refer to
        // it because changePermission() calls it before returning.
        post([word] { changePermission([&word](privacy::State& state) { state.audioCapture = word; }); });
    });
    auto* permissionLabel = new QLabel(QStringLiteral("System Audio Recording for Vantrel"));
    permissionLabel->setBuddy(permission_);
    grid->addWidget(permissionLabel, 0, 0);
    grid->addWidget(permission_, 0, 1);

    answer_ = new QComboBox;
    answer_->addItem(QStringLiteral("Grant it"), true);
    answer_->addItem(QStringLiteral("Deny it"), false);
    labelAs(answer_, QStringLiteral("Answer to a request"));
    connect(answer_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0) return;
        const bool grant = answer_->itemData(index).toBool();
        post([grant] { changePermission([grant](privacy::State& state) { state.grantOnRequest = grant; }); });
    });
    grid->addWidget(new QLabel(QStringLiteral("A request would")), 1, 0);
    grid->addWidget(answer_, 1, 1);

    permissionProblem_ = new QLabel;
    permissionProblem_->setWordWrap(true);
    labelAs(permissionProblem_, QStringLiteral("Privacy store problem"));
    grid->addWidget(permissionProblem_, 2, 0, 1, 2);
    return box;
}

// The change runs even if the window has gone by then, so one that needs the window must lock it
// for itself, as plug() and reconnect() do. The refresh afterwards shows the outcome and not the
// wish: if "Denied" is chosen but the file cannot be written, the box goes back to what the file
// says.
void SimulatorWindow::post(std::function<void()> change) {
    std::weak_ptr<SimulatorWindow*> weak = self_;
    RunLoop::main().post([weak, change = std::move(change)] {
        change();
        if (const auto self = weak.lock()) (*self)->refresh();
    });
}

void SimulatorWindow::plug(std::size_t r, bool in) {
    std::weak_ptr<SimulatorWindow*> weak = self_;
    post([weak, r, in] {
        const auto self = weak.lock();
        if (!self) return;
        auto& hardware = *(*self)->hardware_;
        auto& row = (*self)->devices_[r];
        // Nothing to do when the row is already as asked, which can happen because others may
        // change the device before this runs. Adding it regardless would plug in a second one.
        if (in == (row.id != kAudioObjectUnknown)) return;
        if (!in) {
            hardware.removeDevice(row.id);
            // The spec stays in the row, ready for plugging the device in again.
            row.id = kAudioObjectUnknown;
            return;
        }
        // A receiver that comes back is a new session, as it is each time it connects.
        row.id = row.spec.airPlayReceiver ? hardware.connectAirPlay(row.spec) : hardware.addDevice(row.spec);
        // Takes the spec as the hardware now holds it, since refreshDevices() shows its UID and
        // searches by it.
        if (auto spec = hardware.deviceSpec(row.id)) row.spec = std::move(*spec);
    });
}

void SimulatorWindow::reconnect(std::size_t r) {
    std::weak_ptr<SimulatorWindow*> weak = self_;
    post([weak, r] {
        const auto self = weak.lock();
        if (!self) return;
        auto& hardware = *(*self)->hardware_;
        auto& row = (*self)->devices_[r];
        // The device may have been unplugged between the click and this call.
        if (row.id == kAudioObjectUnknown) return;
        row.id = hardware.reconnectAirPlay(row.id);
        if (auto spec = hardware.deviceSpec(row.id)) row.spec = std::move(*spec);
    });
}

void SimulatorWindow::refresh() {
    refreshDevices();
    refreshSystemOutput();
    for (auto& row : apps_) {
        if (!row.playing) continue;
        const auto spec = hardware_->processSpec(row.process);
        row.playing->setEnabled(spec.has_value());
        // Without the blocker, setChecked() would emit toggled for a change made elsewhere, and
        // the handler would post it back to the hardware.
        const QSignalBlocker quiet(row.playing);
        row.playing->setChecked(spec && spec->playing);
    }
    refreshPermission();
}

void SimulatorWindow::refreshDevices() {
    for (auto& row : devices_) {
        // Someone else may have unplugged it, or plugged it in again.
        if (row.id != kAudioObjectUnknown && !hardware_->deviceSpec(row.id)) row.id = kAudioObjectUnknown;
        // A device plugged in by someone else may carry another object ID, so it is found again by
        // its UID.
        if (row.id == kAudioObjectUnknown) {
            if (const auto id = hardware_->deviceWithUID(row.spec.uid)) row.id = *id;
        }
        const bool in = row.id != kAudioObjectUnknown;
        {
            const QSignalBlocker quiet(row.plugged);
            row.plugged->setChecked(in);
        }
        row.uid->setText(text(row.spec.uid));
        row.level->setValue(in ? meterValue(hardware_->takePeakLevel(row.id)) : 0);
        if (row.reconnect) row.reconnect->setEnabled(in);
    }
}

void SimulatorWindow::refreshSystemOutput() {
    // Every device that can be the default output; the current one too
    // when it is something else, such as a multi-output device.
    std::vector<std::pair<AudioObjectID, QString>> choices;
    for (const auto& row : devices_) {
        const auto& spec = row.spec;
        if (row.id == kAudioObjectUnknown || !spec.canBeDefaultOutput || spec.hidden || spec.outputStreams.empty()) {
            continue;
        }
        choices.emplace_back(row.id, nameOf(spec));
    }
    const auto current = hardware_->defaultOutput();
    auto found = std::find_if(choices.begin(), choices.end(), [current](const auto& c) { return c.first == current; });
    // The current output may have no row or fail the test above; it is added so that the box can
    // show it.
    if (found == choices.end() && current != kAudioObjectUnknown) {
        if (const auto spec = hardware_->deviceSpec(current)) {
            choices.emplace_back(current, nameOf(*spec));
            // Set anew because appending may move the vector's storage and invalidate earlier
            // iterators.
            found = choices.end() - 1;
        }
    }
    // Covers everything down to the selection. Unblocked, clearing and refilling the box would
    // select its first entry and make that device the default output.
    const QSignalBlocker quiet(systemOutput_);
    // The box is rebuilt only when an ID, a name or the order differs, since clearing it at each
    // tick would disturb a person using it. Comparing the sizes first keeps the index within the
    // choices.
    bool same = systemOutput_->count() == static_cast<int>(choices.size());
    for (int i = 0; same && i < systemOutput_->count(); ++i) {
        const auto& [id, name] = choices[static_cast<std::size_t>(i)];
        same = systemOutput_->itemData(i).value<AudioObjectID>() == id && systemOutput_->itemText(i) == name;
    }
    if (!same) {
        systemOutput_->clear();
        for (const auto& [id, name] : choices) systemOutput_->addItem(name, QVariant::fromValue(id));
    }
    // With no default output the index is -1 and the box shows no selection.
    systemOutput_->setCurrentIndex(found == choices.end() ? -1 : static_cast<int>(found - choices.begin()));
}

void SimulatorWindow::refreshPermission() {
    const auto reading = privacy::read();
    permissionProblem_->setText(reading.problem ? QStringLiteral("The privacy store's state file is ") +
                                                      text(*reading.problem)
                                                : QString());
    permissionProblem_->setVisible(reading.problem.has_value());
    const QSignalBlocker quietPermission(permission_);
    // For an unusable file this shows the fresh system's values, next to the message above. A word
    // missing from the list gives -1, which leaves the box without a selection.
    permission_->setCurrentIndex(permission_->findData(text(reading.state.audioCapture)));
    const QSignalBlocker quietAnswer(answer_);
    answer_->setCurrentIndex(answer_->findData(reading.state.grantOnRequest));
}

}  // namespace sim::ui
