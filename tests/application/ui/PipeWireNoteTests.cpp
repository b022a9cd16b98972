// The note a start with the interface shows when PipeWire never answered.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>

#include "application/ui/PipeWireNote.h"

namespace {

QAbstractButton* button(QMessageBox& box, const char* text) {
    for (auto* candidate : box.buttons()) {
        if (candidate->text() == QString::fromUtf8(text)) return candidate;
    }
    return nullptr;
}

}  // namespace

// It says that PipeWire did not answer, why, and how to go on; Retry waits
// again, Quit (or closing it) does not.
TEST(PipeWireNote, SaysPipeWireDidNotAnswerAndHowToGoOn) {
    const QString why = QStringLiteral("PipeWire is not reachable at /run/user/1000/pipewire-0: no PipeWire daemon "
                                       "listens there; no PipeWire answered within 30 s.");
    struct Case {
        const char* click;  // none: closed with Escape
        bool retry;
    };
    for (const auto& c : {Case{PipeWireNote::kRetry, true}, Case{PipeWireNote::kQuit, false}, Case{nullptr, false}}) {
        SCOPED_TRACE(c.click ? c.click : "Escape");
        bool shown = false;
        PipeWireNote::setShownForTesting([&](QMessageBox& box) {
            shown = true;
            EXPECT_TRUE(box.isVisible());
            EXPECT_EQ(box.text(), QStringLiteral("PipeWire did not answer"));
            EXPECT_TRUE(box.informativeText().startsWith(why)) << box.informativeText().toStdString();
            EXPECT_TRUE(box.informativeText().contains(QStringLiteral("choose Retry")));
            EXPECT_TRUE(box.informativeText().contains(QStringLiteral("--audio simulated")));
            ASSERT_NE(button(box, PipeWireNote::kRetry), nullptr);
            ASSERT_NE(button(box, PipeWireNote::kQuit), nullptr);
            if (c.click) {
                button(box, c.click)->click();
            } else {
                box.reject();
            }
        });
        EXPECT_EQ(PipeWireNote::askToRetry(why), c.retry);
        EXPECT_TRUE(shown);
    }
    PipeWireNote::setShownForTesting({});
}
