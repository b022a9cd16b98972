#pragma once
// The rows the popover's delegates draw: each a bag of ready-made texts and
// flags, filled by PanelModel and SystemSection from the models, so the
// delegates only lay them out. Every property is a role of the list model
// holding the row. Main thread.

#include <QObject>
#include <QString>

#include "application/ui/ObjectListModel.h"

/// One output as a row of an application's card.
class PanelOutput : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString outputId MEMBER outputId NOTIFY changed)
    Q_PROPERTY(QString name MEMBER name NOTIFY changed)
    Q_PROPERTY(QString symbol MEMBER symbol NOTIFY changed)
    Q_PROPERTY(QString markSymbol MEMBER markSymbol NOTIFY changed)
    /// The symbol and the mark as icons of the program's theme.
    Q_PROPERTY(QString icon MEMBER icon NOTIFY changed)
    Q_PROPERTY(QString markIcon MEMBER markIcon NOTIFY changed)
    /// The mark and the symbol take the accent colour.
    Q_PROPERTY(bool accent MEMBER accent NOTIFY changed)
    /// The row is drawn on the chip colour: the app plays on it now.
    Q_PROPERTY(bool inUse MEMBER inUse NOTIFY changed)
    /// "Current output" or "Saved" under the name, or nothing.
    Q_PROPERTY(QString subtitle MEMBER subtitle NOTIFY changed)
    Q_PROPERTY(bool subtitleAccent MEMBER subtitleAccent NOTIFY changed)
    Q_PROPERTY(bool offline MEMBER offline NOTIFY changed)
    Q_PROPERTY(QString accessibleValue MEMBER accessibleValue NOTIFY changed)
    Q_PROPERTY(QString helpText MEMBER helpText NOTIFY changed)

public:
    using QObject::QObject;
    QString outputId, name, symbol, markSymbol, icon, markIcon, subtitle, accessibleValue, helpText;
    bool accent = false, inUse = false, subtitleAccent = false, offline = false;

signals:
    void changed();
};

/// One application's card.
class PanelApp : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString appId MEMBER appId NOTIFY changed)
    Q_PROPERTY(QString name MEMBER name NOTIFY changed)
    /// The image of the app's icon, or empty: the card then shows the
    /// "app" symbol.
    Q_PROPERTY(QString iconSource MEMBER iconSource NOTIFY changed)
    Q_PROPERTY(bool playing MEMBER playing NOTIFY changed)
    Q_PROPERTY(QString destination MEMBER destination NOTIFY changed)
    Q_PROPERTY(double volume MEMBER volume NOTIFY changed)
    Q_PROPERTY(QString volumePercent MEMBER volumePercent NOTIFY changed)
    Q_PROPERTY(QString volumeName MEMBER volumeName NOTIFY changed)
    Q_PROPERTY(QString volumeHelp MEMBER volumeHelp NOTIFY changed)
    Q_PROPERTY(QString notice MEMBER notice NOTIFY changed)
    /// The notice's button, or empty for none.
    Q_PROPERTY(QString noticeButton MEMBER noticeButton NOTIFY changed)
    Q_PROPERTY(QString status MEMBER status NOTIFY changed)
    /// The "Follow System" row: its mark and whether it is chosen.
    Q_PROPERTY(bool followsSystem MEMBER followsSystem NOTIFY changed)
    Q_PROPERTY(QString followMarkSymbol MEMBER followMarkSymbol NOTIFY changed)
    Q_PROPERTY(QString followMarkIcon MEMBER followMarkIcon NOTIFY changed)
    Q_PROPERTY(QString followValue MEMBER followValue NOTIFY changed)
    /// The device rows: main outputs then offline ones; the virtual ones
    /// apart, for their own group.
    Q_PROPERTY(QObject* outputs READ outputsObject CONSTANT)
    Q_PROPERTY(QObject* virtualOutputs READ virtualOutputsObject CONSTANT)

public:
    explicit PanelApp(QObject* parent = nullptr)
        : QObject(parent),
          outputs(new ObjectListModel(PanelOutput::staticMetaObject, this)),
          virtualOutputs(new ObjectListModel(PanelOutput::staticMetaObject, this)) {}
    QObject* outputsObject() const { return outputs; }
    QObject* virtualOutputsObject() const { return virtualOutputs; }

    QString appId, name, iconSource, destination, volumePercent, volumeName, volumeHelp, notice, noticeButton,
        status, followMarkSymbol, followMarkIcon, followValue;
    bool playing = false, followsSystem = false;
    double volume = 1.0;
    ObjectListModel* outputs;
    ObjectListModel* virtualOutputs;

signals:
    void changed();
};

/// One output device in the system output section.
class SystemRow : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString rowId MEMBER rowId NOTIFY changed)
    Q_PROPERTY(QString name MEMBER name NOTIFY changed)
    Q_PROPERTY(QString symbol MEMBER symbol NOTIFY changed)
    Q_PROPERTY(QString icon MEMBER icon NOTIFY changed)
    Q_PROPERTY(bool hasVolume MEMBER hasVolume NOTIFY changed)
    Q_PROPERTY(double volume MEMBER volume NOTIFY changed)
    Q_PROPERTY(QString volumePercent MEMBER volumePercent NOTIFY changed)
    Q_PROPERTY(QString volumeName MEMBER volumeName NOTIFY changed)
    Q_PROPERTY(QString volumeHelp MEMBER volumeHelp NOTIFY changed)
    /// Ticked for playing together.
    Q_PROPERTY(bool checked MEMBER checked NOTIFY changed)
    /// "Playing together" while it does, else empty.
    Q_PROPERTY(QString accessibleValue MEMBER accessibleValue NOTIFY changed)

public:
    using QObject::QObject;
    QString rowId, name, symbol, icon, volumePercent, volumeName, volumeHelp, accessibleValue;
    bool hasVolume = false, checked = false;
    double volume = 0.0;

signals:
    void changed();
};
