#pragma once
// The unified log store: entries with a date, the writing process, a
// subsystem, a category and the composed message, queried from a position
// (a date) with a predicate over those fields.
//
// On the simulated Mac the store lives in this process; the simulated system
// writes to it (Control Center and the audio server when an AirPlay receiver
// is chosen), and tests write their own entries. local() may be made to fail,
// as a store that refuses an unprivileged reader does. Any thread.

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/Predicate.h"

struct OSLogEntryLog {
    std::chrono::system_clock::time_point date;
    std::string process;
    std::string subsystem;
    std::string category;
    std::string composedMessage;
};

class OSLogStore {
public:
    /// The local store; throws OSLogStoreError when it cannot be opened.
    static OSLogStore& local();

    /// Entries dated at or after `since`, in the order written, that match.
    std::vector<OSLogEntryLog> getEntries(std::chrono::system_clock::time_point since,
                                          const Predicate& predicate) const;

    // The writing side.
    void write(OSLogEntryLog entry);
    void clear();
    /// Makes local() fail (or work again).
    static void setUnavailable(bool unavailable);

private:
    mutable std::mutex mutex_;
    std::vector<OSLogEntryLog> entries_;
};

class OSLogStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
