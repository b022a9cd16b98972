/*
 * Splits the controls' device rows into two list models, real and virtual, and derives the
 * section's texts and button states from the controls each time they are read. The controls hold
 * the state; what is kept here is the row objects and a flag for a queued reload. Changes come in
 * through the observer, which queues a reload, or through the actions, which call the controls and
 * then reload directly. Both paths end in reload(), which syncs the models before it emits
 * changed().
 */
#include "application/ui/SystemSection.h"

#include <QPointer>

#include "application/systemoutput/SystemOutputControls.h"
#include "application/ui/PanelItems.h"
#include "application/ui/SymbolIcons.h"
#include "platform/foundation/LocalizedText.h"

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

// Writes every field afresh, so a row object that is used again keeps nothing from its last
// reading. A device without a volume gets hasVolume false, volume 0 and an empty percentage, so 0
// alone does not mean silent.
void fillRow(SystemRow& item, const OutputRow& row, const SystemOutputControls& controls) {
    item.rowId = text(row.id());
    item.name = text(row.name());
    item.symbol = text(row.symbol());
    item.icon = SymbolIcons::iconName(item.symbol);
    item.hasVolume = row.volume().has_value();
    item.volume = static_cast<double>(row.volume().value_or(0.0F));
    item.volumePercent = item.hasVolume ? QString::fromStdString(LocalizedText::percent(item.volume)) : QString();
    item.volumeName = QStringLiteral("Device volume for ") + item.name;
    item.volumeHelp = QStringLiteral("Changes the volume for all apps using ") + item.name + QStringLiteral(".");
    item.checked = controls.selection().contains(row.id());
    item.accessibleValue = controls.active().contains(row.id()) ? QStringLiteral("Playing together") : QString();
    emit item.changed();
}

}  // namespace

SystemSection::SystemSection(std::shared_ptr<SystemOutputControls> controls, QObject* parent)
    : QObject(parent),
      controls_(std::move(controls)),
      rows_(new ObjectListModel(SystemRow::staticMetaObject, this)),
      virtualRows_(new ObjectListModel(SystemRow::staticMetaObject, this)) {
    // The callback holds a guarded pointer, so a call that comes once the section is gone does
    // nothing.
    QPointer<SystemSection> self = this;
    observer_ = controls_->addObserver([self](SystemOutputControls::Field) {
        if (self) self->reloadLater();
    });
    reload();
}

SystemSection::~SystemSection() { controls_->removeObserver(observer_); }

void SystemSection::reloadLater() {
    // Several changes before the event loop comes round share one queued reload.
    if (reloadPending_) return;
    reloadPending_ = true;
    QMetaObject::invokeMethod(this, &SystemSection::reload, Qt::QueuedConnection);
}

void SystemSection::reload() {
    // Cleared before the reading, so a change announced from here on queues another reload instead
    // of being dropped.
    reloadPending_ = false;
    // Pointers to the controls' rows, not copies: nothing may change those rows until both syncs
    // below are done.
    std::vector<const OutputRow*> real;
    std::vector<const OutputRow*> virtuals;
    for (const auto& row : controls_->rows()) {
        (row.transport() == AudioDevice::Transport::virtualDevice ? virtuals : real).push_back(&row);
    }
    // Hands the model the row count, the id that identifies each row, a way to make a new item and
    // a way to fill one.
    const auto sync = [this](ObjectListModel& model, const std::vector<const OutputRow*>& rows) {
        model.sync(
            rows.size(), [&](std::size_t i) { return text(rows[i]->id()); }, [] { return new SystemRow; },
            [&](QObject* item, std::size_t i) { fillRow(*static_cast<SystemRow*>(item), *rows[i], *controls_); });
    };
    sync(*rows_, real);
    sync(*virtualRows_, virtuals);
    emit changed();
}

bool SystemSection::empty() const { return controls_->rows().empty(); }

QString SystemSection::multiStatus() const {
    // Suspension is tested before the active set, here and in stopButton(), so the status and the
    // button always speak of the same state.
    if (controls_->intent().suspension) return QStringLiteral("Waiting to reconnect");
    if (!controls_->active().empty()) return QString::number(controls_->active().size()) + QStringLiteral(" active");
    return {};
}

QString SystemSection::stopButton() const {
    if (controls_->intent().suspension) return QStringLiteral("Cancel Auto-Restore");
    if (!controls_->active().empty()) return QStringLiteral("Stop Playing Together");
    return {};
}

QString SystemSection::primaryButton() const {
    return controls_->active().empty() ? QStringLiteral("Play Together") : QStringLiteral("Apply Changes");
}

bool SystemSection::primaryEnabled() const {
    // Needs two ticked devices and a difference from what plays. With A and B active, ticking C
    // enables the button; unticking B leaves one device and disables it.
    return controls_->selection().size() >= 2 && controls_->selection() != controls_->active();
}

QString SystemSection::message() const { return controls_->message() ? text(*controls_->message()) : QString(); }

void SystemSection::setVolume(const QString& uid, double value) {
    controls_->setVolume(static_cast<float>(value), uid.toStdString());
    reload();
}

void SystemSection::setChecked(const QString& uid, bool checked) {
    // Edits a copy and hands back the whole set, so the controls see one change of selection.
    auto selection = controls_->selection();
    if (checked) {
        selection.insert(uid.toStdString());
    } else {
        selection.erase(uid.toStdString());
    }
    controls_->setSelection(std::move(selection));
    reload();
}

void SystemSection::apply() {
    controls_->apply();
    reload();
}

void SystemSection::stopPlayback() {
    controls_->stopPlayback();
    reload();
}
