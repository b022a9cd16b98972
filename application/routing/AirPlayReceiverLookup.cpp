/*
 * Works out which AirPlay receiver stands behind an audio device's session UID by reading the
 * local system log. refresh picks the UIDs due for an attempt and starts one background read; read
 * turns log messages into dated events and receiver names, and identities pairs the events by
 * time. apply then merges the outcome on the main queue and schedules the next attempt. The result
 * is two linked maps, UID to receiver identifier and receiver identifier to name, so a UID is
 * settled only when both steps are known.
 */
#include "application/routing/AirPlayReceiverLookup.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/OSLogStore.h"
#include "platform/foundation/UUID.h"

namespace {

using namespace std::chrono_literals;

// The longest gap allowed between two selections of one overlapping group, and between a selection
// and its completion. kNearby is how far from the completion, on either side, an activation may
// lie.
constexpr auto kPairingWindow = 120s;
constexpr auto kNearby = 500ms;

// Keeps empty pieces and returns at least one part, so callers may take back() unchecked and count
// parts exactly: "a--b" split at "-" gives "a", "" and "b".
std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (auto at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

// A receiver's name is typed on the receiver and may carry any Unicode white
// space or line break at either end (no-break, em and ideographic spaces, NEL,
// the line and paragraph separators), not only ASCII ones. A malformed byte
// counts as a character and is kept.
std::string trimmed(const std::string& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t first = -1;
    int32_t end = 0;
    for (int32_t at = 0; at < length;) {
        const int32_t start = at;
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        if (c >= 0 && u_isUWhiteSpace(c)) continue;
        if (first < 0) first = start;
        // Moves only past characters that are kept, so white space inside a name survives while a
        // trailing run is left out.
        end = at;
    }
    if (first < 0) return {};
    return text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first));
}

AirPlayReceiverLookup::Date now() { return RunLoop::main().date(); }

}  // namespace

// Shared ownership is required: refresh calls shared_from_this.
std::shared_ptr<AirPlayReceiverLookup> AirPlayReceiverLookup::make() {
    return std::shared_ptr<AirPlayReceiverLookup>(new AirPlayReceiverLookup());
}

// Accepts the five groups of a UUID, then a group of ASCII digits, then "Audio", all joined by
// hyphens, hence seven parts.
bool AirPlayReceiverLookup::isSessionUID(const std::string& uid) {
    const auto parts = split(uid, "-");
    if (parts.size() != 7 || parts[6] != "Audio" || parts[5].empty()) return false;
    if (!std::all_of(parts[5].begin(), parts[5].end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return UUID::isValid(parts[0] + "-" + parts[1] + "-" + parts[2] + "-" + parts[3] + "-" + parts[4]);
}

// The limit of three attempts applies only when the receiver is known but its name is not. A UID
// without a receiver stays in need of a lookup, paced by the delay that apply sets.
bool AirPlayReceiverLookup::needsLookup(const std::string& uid) const {
    const auto receiver = receivers_.find(uid);
    if (receiver == receivers_.end()) return true;
    if (names_.contains(receiver->second)) return false;
    const auto record = retry_.find(uid);
    return record == retry_.end() || record->second.attempt < 3;
}

// Forgets UIDs that are no longer asked for, even while a read is running. names_ is left alone,
// so a known receiver that returns under a new UID needs only its identifier found.
void AirPlayReceiverLookup::refresh(const std::set<std::string>& uids, std::function<void()> changed) {
    std::erase_if(retry_, [&](const auto& entry) { return !uids.contains(entry.first); });
    std::erase_if(receivers_, [&](const auto& entry) { return !uids.contains(entry.first); });
    const Date current = now();
    std::vector<std::string> due;
    for (const auto& uid : uids) {
        const auto record = retry_.find(uid);
        const Date after = record == retry_.end() ? Date::min() : record->second.after;
        if (needsLookup(uid) && after <= current) due.push_back(uid);
    }
    // One read at a time. A call turned away here is not queued and its callback is dropped, so
    // later UIDs wait for another refresh.
    if (reading_ || due.empty()) return;

    // One read serves every due UID, so it reaches back as far as the most demanding one: with one
    // UID at attempt 0 and another at attempt 1, both get 3600 s. After the third attempt the span
    // falls back to 120 s.
    std::chrono::seconds window{0};
    for (const auto& uid : due) {
        const auto record = retry_.find(uid);
        const int attempt = record == retry_.end() ? 0 : record->second.attempt;
        const std::chrono::seconds span = attempt == 1 ? 3600s : attempt == 2 ? 86400s : 120s;
        window = std::max(window, span);
    }
    reading_ = true;
    std::weak_ptr<AirPlayReceiverLookup> weak = shared_from_this();
    const Date since = current - window;
    DispatchQueue::global(DispatchQueue::QoS::utility)->async([weak, since, current, due, changed = std::move(changed)] {
        std::optional<Result> result;
        try {
            result = read(since, current);
        } catch (const std::exception&) {
            // No result: the attempts still advance.
        }
        // The maps are touched only on the main queue. The callback runs after the merge, even if
        // the read failed or found nothing.
        DispatchQueue::main()->async([weak, due, result = std::move(result), changed] {
            const auto self = weak.lock();
            if (!self) return;
            self->apply(due, result);
            if (changed) changed();
        });
    });
}

void AirPlayReceiverLookup::apply(const std::vector<std::string>& due, const std::optional<Result>& result) {
    reading_ = false;
    const Date current = now();
    for (const auto& uid : due) {
        if (result) {
            if (const auto found = result->receivers.find(uid); found != result->receivers.end()) {
                receivers_[uid] = found->second;
            }
        }
        // Looks in receivers_ rather than in this result, so a receiver identified by an earlier
        // read can still gain its name now.
        if (const auto receiver = receivers_.find(uid); receiver != receivers_.end() && result) {
            if (const auto name = result->names.find(receiver->second); name != result->names.end()) {
                names_[receiver->second] = name->second;
            }
        }
        const auto record = retry_.find(uid);
        const int attempt = record == retry_.end() ? 0 : record->second.attempt;
        // The first two attempts are followed by 1 s, later ones by 30 s. The stored count stops
        // at 3.
        const auto delay = attempt + 1 < 3 ? 1s : 30s;
        retry_[uid] = Retry{std::min(attempt + 1, 3), current + delay};
    }
}

// Both are immortal: a read on the utility queue may outlive main().
const std::string& AirPlayReceiverLookup::predicateFormat() {
    // Each %@ takes the next entry of predicateArguments, eight in all, so the two must change
    // together. event and receiverName can only see messages this filter lets through.
    static const auto* format = new std::string(
        "(process == %@ AND subsystem == %@ AND category == %@ AND\n"
        "    (composedMessage BEGINSWITH %@ OR composedMessage CONTAINS %@)) OR\n"
        "(process == %@ AND composedMessage CONTAINS %@ AND composedMessage CONTAINS %@)");
    return *format;
}

const std::vector<std::string>& AirPlayReceiverLookup::predicateArguments() {
    static const auto* arguments = new std::vector<std::string>{
        "ControlCenter", "com.apple.controlcenter", "sound", "AVAudioController set output",
        ": merging output device: ", "coreaudiod", "HALS_Device::Activate: activating device ",
        "-Audio Transport Type:"};
    return *arguments;
}

AirPlayReceiverLookup::Result AirPlayReceiverLookup::read(Date since, Date now) {
    OSLogStore& store = OSLogStore::local();
    const auto predicate = Predicate::parse(predicateFormat(), predicateArguments());
    Result result;
    std::vector<std::pair<Date, Event>> events;
    for (const auto& entry : store.getEntries(since, predicate)) {
        // A ControlCenter message that is no event may still carry a name; for a repeated receiver
        // the last entry read wins.
        if (auto found = event(entry.process, entry.composedMessage)) {
            events.emplace_back(entry.date, std::move(*found));
        } else if (entry.process == "ControlCenter") {
            if (auto named = receiverName(entry.composedMessage)) result.names[named->first] = named->second;
        }
    }
    result.receivers = identities(events, now);
    return result;
}

std::optional<AirPlayReceiverLookup::Event> AirPlayReceiverLookup::event(const std::string& process,
                                                                         const std::string& message) {
    if (process == "ControlCenter") {
        if (message == "AVAudioController set output completed") return Event{Event::Kind::completion, {}, {}};
        if (message.starts_with("AVAudioController set output device:")) {
            // A selection whose last part is no UUID still yields an event, without a receiver,
            // because identities must count it.
            return Event{Event::Kind::selection, UUID::parse(split(message, " -> ").back()), {}};
        }
        return std::nullopt;
    }
    if (process == "coreaudiod") {
        const std::string activating = "HALS_Device::Activate: activating device ";
        const std::string transport = " Transport Type:";
        if (message.find(activating) == std::string::npos) return std::nullopt;
        const auto cut = message.find(transport);
        if (cut == std::string::npos) return std::nullopt;
        // The UID is the last non-empty word before the transport mark.
        std::string last;
        for (const auto& piece : split(message.substr(0, cut), " ")) {
            if (!piece.empty()) last = piece;
        }
        if (!isSessionUID(last)) return std::nullopt;
        return Event{Event::Kind::activation, {}, last};
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> AirPlayReceiverLookup::receiverName(const std::string& message) {
    const std::string merging = ": merging output device: ";
    const std::string idMark = ", id: ";
    const std::string features = ", features: ";
    const auto m = message.find(merging);
    const auto i = message.rfind(idMark);
    const auto f = message.rfind(features);
    if (m == std::string::npos || i == std::string::npos || f == std::string::npos) return std::nullopt;
    // Keeps the three marks in order and apart, so the lengths computed below cannot wrap around.
    if (!(m + merging.size() <= i && i + idMark.size() <= f)) return std::nullopt;
    const auto receiver = UUID::parse(message.substr(i + idMark.size(), f - i - idMark.size()));
    if (!receiver) return std::nullopt;
    const std::string named = message.substr(m + merging.size(), i - m - merging.size());
    // Searched from the end because a name may itself contain ": ". The identifier after it must
    // match the one in the id field, which confirms the cut was made in the right place.
    const auto colon = named.rfind(": ");
    if (colon == std::string::npos) return std::nullopt;
    if (UUID::parse(named.substr(colon + 2)) != receiver) return std::nullopt;
    const std::string name = trimmed(named.substr(0, colon));
    if (name.empty() || name == "<private>") return std::nullopt;
    return std::make_pair(*receiver, name);
}

// Expects events in ascending time. A receiver is tied to a UID only when one selection, its
// completion and a single activated UID stand together: selection at 0 s, completion at 2 s,
// activation at 2.3 s. counter holds the selections still awaiting completion; if two overlap,
// pending is emptied and neither is paired.
std::map<std::string, std::string> AirPlayReceiverLookup::identities(
    const std::vector<std::pair<Date, Event>>& events, Date observedThrough) {
    std::map<std::string, std::string> result;
    std::set<std::string> ambiguous;
    std::optional<std::string> pending;
    Date selectionDate = Date::min();
    int counter = 0;
    for (std::size_t k = 0; k < events.size(); ++k) {
        const auto& [date, current] = events[k];
        if (current.kind == Event::Kind::selection) {
            // A selection that never completed stops counting once the next one comes more than
            // 120 s later.
            if (selectionDate == Date::min() || date - selectionDate > kPairingWindow) counter = 0;
            pending = counter == 0 ? current.receiver : std::nullopt;
            ++counter;
            selectionDate = date;
            continue;
        }
        if (current.kind != Event::Kind::completion || counter == 0) continue;
        --counter;
        // A completion less than 500 ms before the end of the reading is skipped, as its
        // activation may not have been logged yet.
        if (counter != 0 || !pending || date - selectionDate > kPairingWindow || observedThrough - date < kNearby) {
            continue;
        }
        std::set<std::string> candidates;
        for (std::size_t back = k; back-- > 0;) {
            const auto& [earlier, e] = events[back];
            if (earlier < selectionDate || date - earlier > kNearby) break;
            if (e.kind == Event::Kind::activation) candidates.insert(e.uid);
        }
        for (std::size_t next = k + 1; next < events.size(); ++next) {
            const auto& [later, e] = events[next];
            // Activations after a new selection may belong to that one.
            if (later - date > kNearby || e.kind == Event::Kind::selection) break;
            if (e.kind == Event::Kind::activation) candidates.insert(e.uid);
        }
        if (candidates.size() != 1) continue;
        const auto& uid = *candidates.begin();
        if (const auto known = result.find(uid); known != result.end() && known->second != *pending) {
            ambiguous.insert(uid);
        }
        result[uid] = *pending;
    }
    // Erased only after the loop, since a later pairing could otherwise put a contradictory UID
    // back.
    for (const auto& uid : ambiguous) result.erase(uid);
    return result;
}
