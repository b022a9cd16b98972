#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>

#include "application/ui/PanelWindow.h"
#include "application/ui/TrayStatusItem.h"
#include "platform/foundation/SystemLog.h"
#include "tests/application/MenuBarFixture.h"

namespace {

// The content a real menu-bar controller on the simulated Mac hands its
// popover.
class PanelWindowTest : public MenuBar {
protected:
    MenuBarController::PopoverContent content() {
        if (!controller) start();
        controller->showAppPanel();
        return item->content;
    }
};

TEST_F(PanelWindowTest, OpensAFreshViewAndClosesOnEscapeOnce) {
    PanelWindow panel;
    int closes = 0;
    panel.onClose = [&closes] { ++closes; };
    panel.open(content(), QRect(), false);
    ASSERT_TRUE(panel.isOpen());
    ASSERT_NE(panel.rootObject(), nullptr) << "the view loads";
    EXPECT_EQ(panel.width(), 416);
    EXPECT_TRUE(panel.flags().testFlag(Qt::FramelessWindowHint));
    const QQuickItem* first = panel.rootObject();

    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(&panel, &escape);
    EXPECT_FALSE(panel.isOpen());
    EXPECT_EQ(closes, 1);
    panel.close();
    EXPECT_EQ(closes, 1) << "closing what is closed reports nothing";

    panel.open(content(), QRect(), false);
    EXPECT_NE(panel.rootObject(), first) << "a new view at every opening";
    panel.close();
}

TEST_F(PanelWindowTest, AsAWindowItStaysThroughEscape) {
    PanelWindow panel;
    panel.open(content(), QRect(), true);
    EXPECT_FALSE(panel.flags().testFlag(Qt::FramelessWindowHint));
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(&panel, &escape);
    EXPECT_TRUE(panel.isOpen());
    panel.close();
}

TEST(PanelWindow, EditShortcutsUseTheCommandKey) {
    struct Case {
        AppDelegate::MenuItem item;
        const char* keys;
    };
    const Case cases[] = {{{"Undo", "undo", "z"}, "Ctrl+Z"},
                          {{"Redo", "redo", "Z"}, "Ctrl+Shift+Z"},
                          {{"Select All", "selectAll", "a"}, "Ctrl+A"}};
    for (const auto& c : cases) {
        EXPECT_EQ(PanelWindow::shortcut(c.item).toString().toStdString(), c.keys) << c.item.title;
    }
}

// Qt's offscreen platform has no tray: the panel stands in as a window, and
// the program says so once.
TEST(TrayStatusItem, WithoutATrayThePanelOpensAsAWindow) {
    SystemLog::Capture log;
    TrayStatusItem item;
    int clicks = 0;
    item.onButtonClick = [&clicks] { ++clicks; };
    EXPECT_FALSE(item.inTray());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[launch] No system tray here; the panel opens as a window"});
    while (clicks == 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_EQ(clicks, 1) << "the panel is asked for once the program runs";
}

}  // namespace
