#pragma once
// The popover's real views over a real menu-bar controller on the simulated
// Mac: opening it in its window, finding shown items by the name a screen
// reader reads, and clicking them as the mouse does.

#include <QAccessible>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlContext>
#include <QQmlProperty>
#include <QQuickItem>
#include <QTest>
#include <algorithm>
#include <functional>

#include "application/ui/PanelModel.h"
#include "application/ui/PanelWindow.h"
#include "tests/application/menubar/MenuBarFixture.h"

namespace {

class PopoverView : public MenuBar {
protected:
    PopoverView() : previousLocale(QLocale()) { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    ~PopoverView() override {
        window.reset();
        QLocale::setDefault(previousLocale);
    }

    /// Opens the popover in its window, animated or not, in the dark palette
    /// when `dark`; selections and update checks are counted on their way
    /// to the controller.
    void open(bool animates = false, bool dark = false) {
        if (!controller) start();
        controller->showAppPanel();
        auto content = item->content;
        auto select = content.select;
        content.select = [this, select](const std::optional<std::string>& uid, const std::string& app) {
            ++selects;
            select(uid, app);
        };
        content.checkForUpdates = [this] { ++updateChecks; };
        window = std::make_unique<PanelWindow>();
        window->setDark(dark);
        window->open(content, QRect(), true, animates);
        ASSERT_TRUE(window->errors().isEmpty()) << window->errors().first().toString().toStdString();
        ASSERT_NE(window->rootObject(), nullptr);
        settle();
    }
    /// Lets queued updates arrive and lays the view out: offscreen, the
    /// layouts are polished only when a frame is drawn.
    void settle() {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        if (window) window->grabWindow();
    }
    void refresh() {
        controller->refreshPanel();
        settle();
    }
    /// Plays together on the USB DAC and the Bluetooth headphones, then
    /// takes the headphones away: playing together waits for them.
    void suspendPlayingTogether() {
        auto& controls = *controller->systemControls();
        controls.setSelection({"usb-dac-0001", "bt-headphones-0002"});
        controls.apply();
        ASSERT_TRUE(controls.session()) << controls.message().value_or("no message");
        mac.time().advance(0.25);
        hw().removeDevice(*hw().deviceWithUID("bt-headphones-0002"));
        mac.time().advance(0.25);
        settle();
    }

    /// The shown items a screen reader names `name`, optionally of `role`.
    std::vector<QQuickItem*> named(const std::string& name, std::optional<QAccessible::Role> role = {}) const {
        std::vector<QQuickItem*> found;
        // From the window's content: open menus sit in its overlay, beside the root view.
        walk(window->contentItem(), [&](QQuickItem* candidate) {
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(candidate);
            if (a && a->text(QAccessible::Name).toStdString() == name && (!role || a->role() == *role)) {
                found.push_back(candidate);
            }
        });
        return found;
    }
    QQuickItem* one(const std::string& name, std::optional<QAccessible::Role> role = {}) const {
        const auto found = named(name, role);
        EXPECT_EQ(found.size(), 1U) << "shown items named \"" << name << '"';
        return found.empty() ? nullptr : found.front();
    }
    bool shown(const std::string& name) const { return !named(name).empty(); }
    static std::string description(QQuickItem* item) {
        if (!item) return "(none)";
        return QAccessible::queryAccessibleInterface(item)->text(QAccessible::Description).toStdString();
    }
    static std::string help(QQuickItem* item) {
        if (!item) return "(none)";
        return QQmlProperty::read(item, QStringLiteral("ToolTip.text"), qmlContext(item)).toString().toStdString();
    }

    /// Scrolls the lists so that `target` is in view.
    static void scrollTo(QQuickItem* target) {
        for (QQuickItem* parent = target->parentItem(); parent; parent = parent->parentItem()) {
            if (!parent->inherits("QQuickFlickable")) continue;
            auto* content = parent->property("contentItem").value<QQuickItem*>();
            const double top = target->mapToItem(content, QPointF(0, 0)).y();
            const double contentY = parent->property("contentY").toDouble();
            if (top >= contentY && top + target->height() <= contentY + parent->height()) continue;
            const double range = std::max(0.0, parent->property("contentHeight").toDouble() - parent->height());
            parent->setProperty("contentY", std::clamp(top - 8.0, 0.0, range));


        }
    }

    /// A click as the mouse makes it, at `atX` of the item's width.
    void click(QQuickItem* target, double atX = 0.5) {
        ASSERT_NE(target, nullptr);
        scrollTo(target);
        settle();
        const QPointF scene = target->mapToScene(QPointF(target->width() * atX, target->height() / 2));
        QTest::mouseClick(window.get(), Qt::LeftButton, {}, scene.toPoint());
        settle();
    }

    /// Visits every shown text item that reads `text`.
    template <class Visit>
    void walkTexts(const QString& text, Visit visit) const {
        walk(window->contentItem(), [&](QQuickItem* candidate) {
            if (candidate->inherits("QQuickText") && candidate->property("text").toString() == text) visit(candidate);
        });
    }

    /// The item named `objectName`, shown or not.
    QQuickItem* byObjectName(const QString& objectName) const {
        QQuickItem* found = nullptr;
        const std::function<void(QQuickItem*)> search = [&](QQuickItem* candidate) {
            if (candidate->objectName() == objectName) found = candidate;
            for (QQuickItem* child : candidate->childItems()) search(child);
        };
        search(window->rootObject());
        return found;
    }
    static double preferredHeight(QQuickItem* item) {
        return QQmlProperty::read(item, QStringLiteral("Layout.preferredHeight"), qmlContext(item)).toDouble();
    }

    QLocale previousLocale;
    std::unique_ptr<PanelWindow> window;
    int selects = 0;
    int updateChecks = 0;

    /// Visits every shown item below `item`, and `item` itself.
    template <class Visit>
    static void walk(QQuickItem* item, Visit visit) {
        if (!item || !item->isVisible()) return;
        visit(item);
        for (QQuickItem* child : item->childItems()) walk(child, visit);
    }
};

}  // namespace
