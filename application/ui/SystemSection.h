#pragma once
// SystemSection: the system output controls as the QML section reads them —
// the device rows (virtual ones apart), the texts and states of the
// "Playing together" part — and the section's actions. The controls
// announce a change before they make it, so the section re-reads them once
// the event loop comes round, and at once after an action of its own.
// Main thread only; stops observing the controls when it goes.

#include <QObject>
#include <QString>
#include <cstddef>
#include <memory>

#include "application/ui/ObjectListModel.h"

class SystemOutputControls;

class SystemSection : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* rows READ rows CONSTANT)
    Q_PROPERTY(QObject* virtualRows READ virtualRows CONSTANT)
    Q_PROPERTY(bool empty READ empty NOTIFY changed)
    /// "Waiting to reconnect", "<n> active" or empty.
    Q_PROPERTY(QString multiStatus READ multiStatus NOTIFY changed)
    /// "Cancel Auto-Restore", "Stop Playing Together" or empty for none.
    Q_PROPERTY(QString stopButton READ stopButton NOTIFY changed)
    Q_PROPERTY(QString primaryButton READ primaryButton NOTIFY changed)
    Q_PROPERTY(bool primaryEnabled READ primaryEnabled NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)

public:
    SystemSection(std::shared_ptr<SystemOutputControls> controls, QObject* parent);
    ~SystemSection() override;

    QObject* rows() const { return rows_; }
    QObject* virtualRows() const { return virtualRows_; }
    bool empty() const;
    QString multiStatus() const;
    QString stopButton() const;
    QString primaryButton() const;
    bool primaryEnabled() const;
    QString message() const;

    Q_INVOKABLE void setVolume(const QString& uid, double value);
    /// Ticks or unticks a device for playing together.
    Q_INVOKABLE void setChecked(const QString& uid, bool checked);
    Q_INVOKABLE void apply();
    Q_INVOKABLE void stopPlayback();

    /// Re-reads the controls now.
    void reload();

signals:
    void changed();

private:
    void reloadLater();

    const std::shared_ptr<SystemOutputControls> controls_;
    ObjectListModel* rows_;
    ObjectListModel* virtualRows_;
    std::size_t observer_ = 0;
    bool reloadPending_ = false;
};
