#pragma once
// PanelActions: the popover's actions as the views call them (the panel
// window hands one to each new root view).

#include <QObject>
#include <QString>

#include "application/MenuBarController.h"

class PanelActions : public QObject {
    Q_OBJECT

public:
    PanelActions(MenuBarController::PopoverContent content, QObject* parent)
        : QObject(parent), content_(std::move(content)) {}

    Q_INVOKABLE void checkForUpdates() const {
        if (content_.checkForUpdates) content_.checkForUpdates();
    }
    Q_INVOKABLE void quit() const {
        if (content_.quit) content_.quit();
    }
    Q_INVOKABLE int width() const { return content_.width; }
    Q_INVOKABLE int contentHeightLimit() const { return content_.contentHeightLimit; }

private:
    MenuBarController::PopoverContent content_;
};
