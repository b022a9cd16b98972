/*
 * Checks that NotificationCenter calls observers by name in the order they were added, and that an
 * observer lives as long as the Observation returned for it. Observers run within post, on the
 * same thread, so each test reads its counters or call list right after posting. The later tests
 * change the registrations during a post and destroy the center first.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"

TEST(NotificationCenter, RunsTheObserversOfTheNameInTheOrderTheyWereAdded) {
    NotificationCenter center;
    std::vector<std::string> calls;
    // The result has to be kept in a variable: a discarded Observation would remove its observer
    // at once.
    auto first = center.addObserver("Changed", [&] { calls.push_back("first"); });
    auto other = center.addObserver("Other", [&] { calls.push_back("other"); });
    auto second = center.addObserver("Changed", [&] { calls.push_back("second"); });
    center.post("Changed");
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    center.post("Nobody");
    EXPECT_EQ(calls.size(), 2u);
}

TEST(NotificationCenter, DroppingTheObservationRemovesTheObserver) {
    NotificationCenter center;
    int calls = 0;
    {
        auto observation = center.addObserver("Changed", [&] { ++calls; });
        center.post("Changed");
        // The registration moves along and the source becomes false. The post below still counts,
        // giving 2, and the end of the block then removes the observer.
        auto moved = std::move(observation);
        EXPECT_FALSE(observation);
        center.post("Changed");
    }
    center.post("Changed");
    EXPECT_EQ(calls, 2);

    auto removed = center.addObserver("Changed", [&] { ++calls; });
    removed.remove();
    center.post("Changed");
    EXPECT_EQ(calls, 2);

    auto replaced = center.addObserver("Changed", [&] { calls += 10; });
    // The old observer goes when the new Observation is assigned: 2 + 100 = 102, where keeping
    // both would give 112.
    replaced = center.addObserver("Changed", [&] { calls += 100; });
    center.post("Changed");
    EXPECT_EQ(calls, 102) << "assigning drops the observer held before";
}

TEST(NotificationCenter, ObserversMayRemoveThemselvesOrOthersAndAddMoreDuringAPost) {
    NotificationCenter center;
    std::vector<std::string> calls;
    std::optional<NotificationCenter::Observation> self;
    std::optional<NotificationCenter::Observation> later;
    std::optional<NotificationCenter::Observation> added;
    // The closure still uses its captures after resetting its own registration, so the center must
    // keep the callable alive until it returns.
    self = center.addObserver("Changed", [&] {
        calls.push_back("self");
        self.reset();  // destroys the running observer's own registration
        later.reset();
        added = center.addObserver("Changed", [&] { calls.push_back("added"); });
    });
    later = center.addObserver("Changed", [&] { calls.push_back("later"); });
    auto last = center.addObserver("Changed", [&] { calls.push_back("last"); });

    center.post("Changed");
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "last"}))
        << "a removed observer is not called later in the same post; an added one not yet";
    calls.clear();
    // The list is now "last" followed by "added", since the observer added during the first post
    // went to the end.
    center.post("Changed");
    EXPECT_EQ(calls, (std::vector<std::string>{"last", "added"}));
}

TEST(NotificationCenter, AnObservationMayOutliveItsCenter) {
    std::optional<NotificationCenter::Observation> observation;
    {
        NotificationCenter center;
        observation = center.addObserver("Changed", [] {});
    }
    // Still true although the center is destroyed: it tells that remove has not been called, not
    // that the center exists.
    ASSERT_TRUE(*observation);
    observation->remove();  // the center is gone: nothing to remove from
    EXPECT_FALSE(*observation);
}
