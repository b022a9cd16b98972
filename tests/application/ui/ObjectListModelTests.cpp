/*
 * Syncs an ObjectListModel from one list of keys to another and compares the items, their order
 * and the signals sent. A helper passes sync() the row count and callbacks that give a key, make
 * an item and update it; the update leaves its mark in the row's name, which later tells a kept
 * item from a new one. A model tester is attached before the first sync and follows both.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <map>
#include <string>
#include <vector>

#include "application/ui/ObjectListModel.h"
#include "application/ui/PanelItems.h"

namespace {

// Syncs `model` to `keys`, naming each row after its key and counting the
// updates it receives.
void syncTo(ObjectListModel& model, const std::vector<QString>& keys) {
    // A new row starts empty and is filled by the last callback, the same one that refreshes a
    // kept row.
    model.sync(
        keys.size(), [&](std::size_t i) { return keys[i]; }, [] { return new PanelOutput; },
        [&](QObject* item, std::size_t i) {
            auto* row = static_cast<PanelOutput*>(item);
            row->outputId = keys[i];
            // The number is the count of dots in the old name plus one: a fresh row becomes "a·1",
            // and the next sync finds one dot and makes it "a·2". Keys must not contain the dot
            // themselves.
            row->name = keys[i] + "·" + QString::number(row->name.count(QChar(u'·')) + 1);
        });
}

std::vector<QString> keysOf(const ObjectListModel& model) {
    std::vector<QString> keys;
    for (QObject* item : model.items()) keys.push_back(static_cast<PanelOutput*>(item)->outputId);
    return keys;
}

}  // namespace

// A republished list keeps the item of every key that stays, so delegates
// bound to it (a slider being dragged) live on; rows that come, go or move
// are reported as such, never as a reset, and the model stays consistent
// for views throughout.
TEST(ObjectListModel, KeepsItemsOfRemainingKeysAndReportsRowChanges) {
    struct Change {
        const char* what;
        std::vector<QString> from;
        std::vector<QString> to;
    };
    const Change changes[] = {
        {"same keys", {"a", "b", "c"}, {"a", "b", "c"}},
        {"one appended", {"a", "b"}, {"a", "b", "c"}},
        {"one inserted at the top", {"b", "c"}, {"a", "b", "c"}},
        {"one removed in the middle", {"a", "b", "c"}, {"a", "c"}},
        {"moved to the top", {"a", "b", "c"}, {"c", "a", "b"}},
        {"reversed", {"a", "b", "c", "d"}, {"d", "c", "b", "a"}},
        {"all replaced", {"a", "b"}, {"x", "y", "z"}},
        {"emptied", {"a", "b"}, {}},
        {"mixed", {"a", "b", "c", "d"}, {"e", "c", "a", "f"}},
        {"a key twice", {"a"}, {"a", "b", "a"}},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        ObjectListModel model(PanelOutput::staticMetaObject, nullptr);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        syncTo(model, change.from);
        std::map<QString, QObject*> before;
        // No `from` list names a key twice, so each key maps to exactly one item.
        for (std::size_t i = 0; i < change.from.size(); ++i) before[change.from[i]] = model.items()[i];

        // The spies are made after the first sync, so they count the second alone.
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy counts(&model, &ObjectListModel::countChanged);
        syncTo(model, change.to);

        EXPECT_EQ(keysOf(model), change.to);
        EXPECT_EQ(resets.count(), 0);
        // One signal at most, however many rows come and go: "mixed" goes from 4 rows to 4 and
        // must send none, "all replaced" from 2 to 3 and must send one.
        EXPECT_EQ(counts.count(), change.from.size() == change.to.size() ? 0 : 1);
        for (std::size_t i = 0; i < change.to.size(); ++i) {
            auto* row = static_cast<PanelOutput*>(model.items()[i]);
            const auto kept = before.find(change.to[i]);
            // Searches the rows before i; finding nothing returns the end of that range, which is
            // position i. In {a, b, a} row 2 finds the "a" at row 0, so it must be a new item
            // named "a·1", while row 0 keeps the old one.
            const bool firstOfKey = std::find(change.to.begin(), change.to.begin() + static_cast<long>(i),
                                              change.to[i]) == change.to.begin() + static_cast<long>(i);
            if (kept != before.end() && firstOfKey) {
                EXPECT_EQ(row, kept->second) << "row " << i << " was made anew";
                EXPECT_EQ(row->name, change.to[i] + "·2") << "row " << i << " was not updated";
            } else {
                EXPECT_EQ(row->name, change.to[i] + "·1") << "row " << i;
            }
            // A delegate gets the item through this role, so it must be the same object that
            // items() lists.
            EXPECT_EQ(model.data(model.index(static_cast<int>(i)), Qt::UserRole).value<QObject*>(), row);
        }
    }
}
