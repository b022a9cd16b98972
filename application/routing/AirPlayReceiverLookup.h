#pragma once
// AirPlayReceiverLookup: learns, from the unified log, which AirPlay receiver
// (a stable UUID) each session device belongs to and what the receiver is
// called. A receiver's output device gets a new session UID each time it is
// connected; Control Center and the audio server log the switch, and the
// pairing of those entries gives the receiver behind the session UID.
//
// refresh() and the tables belong to the main thread. Reading the log is
// slow: it runs on a utility queue, one read at a time, with look-back
// windows of 2 minutes, 1 hour and 1 day for a UID's first three reads, at
// least 1 s apart (then 30 s). Held by shared_ptr; a read in flight holds it
// weakly. Receivers are upper-case UUID texts.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class AirPlayReceiverLookup : public std::enable_shared_from_this<AirPlayReceiverLookup> {
public:
    using Date = std::chrono::system_clock::time_point;

    struct Retry {
        int attempt = 0;
        Date after;
        bool operator==(const Retry&) const = default;
    };

    struct Event {
        enum class Kind { selection, activation, completion };
        Kind kind;
        std::optional<std::string> receiver;  // selection
        std::string uid;                      // activation
        bool operator==(const Event&) const = default;
    };

    struct Result {
        std::map<std::string, std::string> receivers;  // session UID → receiver
        std::map<std::string, std::string> names;      // receiver → name
    };

    static std::shared_ptr<AirPlayReceiverLookup> make();

    /// A UUID text, "-", decimal digits, "-Audio".
    static bool isSessionUID(const std::string& uid);
    bool needsLookup(const std::string& uid) const;
    /// Keeps only `uids` in the tables and starts a read when one is due;
    /// `changed` runs on the main queue after every completed read.
    void refresh(const std::set<std::string>& uids, std::function<void()> changed);

    /// Reads the log from `since` on and interprets it, as observed up to
    /// `now`; throws when the log store cannot be read. Any thread.
    static Result read(Date since, Date now);
    static std::optional<Event> event(const std::string& process, const std::string& message);
    static std::optional<std::pair<std::string, std::string>> receiverName(const std::string& message);
    static std::map<std::string, std::string> identities(const std::vector<std::pair<Date, Event>>& events,
                                                         Date observedThrough);

    /// The predicate format and arguments of the log query.
    static const std::string& predicateFormat();
    static const std::vector<std::string>& predicateArguments();

    const std::map<std::string, std::string>& receivers() const { return receivers_; }
    const std::map<std::string, std::string>& names() const { return names_; }
    const std::map<std::string, Retry>& retry() const { return retry_; }
    bool isReading() const { return reading_; }

private:
    AirPlayReceiverLookup() = default;
    void apply(const std::vector<std::string>& due, const std::optional<Result>& result);

    std::map<std::string, std::string> receivers_;
    std::map<std::string, std::string> names_;
    std::map<std::string, Retry> retry_;
    bool reading_ = false;
};
