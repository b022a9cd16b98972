/*
 * Keeps log entries in memory in the order written and filters them by date and predicate.
 * Writing, clearing and querying share one mutex, and a query returns copies, so a later clear()
 * does not touch its results.
 */
#include "platform/foundation/OSLogStore.h"

#include <atomic>

namespace {
std::atomic<bool> unavailable{false};
}

OSLogStore& OSLogStore::local() {
    // Tested on each call, ahead of the static store: a reference obtained earlier keeps working,
    // and the entries are still there once local() succeeds again.
    if (unavailable.load()) throw OSLogStoreError("the log store cannot be opened");
    static OSLogStore store;
    return store;
}

void OSLogStore::setUnavailable(bool value) { unavailable.store(value); }

std::vector<OSLogEntryLog> OSLogStore::getEntries(std::chrono::system_clock::time_point since,
                                                  const Predicate& predicate) const {
    std::lock_guard lock(mutex_);
    std::vector<OSLogEntryLog> matching;
    for (const auto& entry : entries_) {
        if (entry.date < since) continue;
        const bool keep = predicate.evaluate([&](std::string_view field) -> std::string {
            if (field == "process") return entry.process;
            if (field == "subsystem") return entry.subsystem;
            if (field == "category") return entry.category;
            if (field == "composedMessage") return entry.composedMessage;
            // An unknown field reads as empty text, so comparing it with a non-empty value is
            // simply false and no error is raised.
            return {};
        });
        if (keep) matching.push_back(entry);
    }
    return matching;
}

void OSLogStore::write(OSLogEntryLog entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

void OSLogStore::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}
