/*
 * Loads, edits and stores per-application output rules and volumes, and keeps running routes in
 * step with them. Stored data is decoded once at construction; toggle() and setAppVolume() change
 * the choices, and reconcile() later compares rules_ and volumes_ with active_, stopping and
 * starting routes as needed. A volume-only route that returns to 100 % stays in active_ while
 * releaseAtUnity() polls it, with the pending check held in unityChecks_. A denied permission
 * stops the routes and makes reconcile() do nothing until another known status arrives.
 */
#include "application/routing/SavedRoutes.h"

#include <algorithm>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UUID.h"

namespace {

// What is wrong with stored rules: the app whose rule is at fault (none when
// the whole value is) and what, worded to follow "Saved rule(s) … in <file>".
struct RulesProblem {
    std::string app;
    std::string what;
};
using DecodedRules = std::variant<SavedRoutes::Rules, RulesProblem>;

// One stored target: "uid" and "name" texts, and "receiverID" (a UUID text)
// when present. Other keys are ignored. A problem is worded to follow
// "an output".
std::variant<SavedRoutes::Target, std::string> decodeTarget(const PropertyList& element) {
    if (!element.dictionary()) {
        return std::string("that is ") + element.kindDescription() + ", not a dictionary";
    }
    // Both texts are required, but the UID decides identity while the name is only for display.
    const auto* uid = element.find("uid");
    if (!uid || !uid->string()) return "without a \"uid\" text";
    const auto* name = element.find("name");
    if (!name || !name->string()) return "without a \"name\" text";
    SavedRoutes::Target target{*uid->string(), *name->string(), std::nullopt};
    if (const auto* receiver = element.find("receiverID")) {
        // A value that is not text and a text that does not parse both end as no id, so a
        // malformed receiver rejects the target instead of being dropped silently.
        const auto id = receiver->string() ? UUID::parse(*receiver->string()) : std::nullopt;
        if (!id) return "whose \"receiverID\" is not a UUID text";
        target.receiverID = *id;
    }
    return target;
}

// Tries the list form first and the older form second, and accepts the value as a whole or not at
// all. The caller gets either usable rules or the first problem met, never a partial set.
DecodedRules decodeStoredRules(const PropertyList::Data& data) {
    const auto decoded = PropertyList::decode(data);
    if (!decoded) return RulesProblem{{}, "are not a property list"};
    const auto* root = decoded->dictionary();
    if (!root) {
        return RulesProblem{{},
                            std::string("hold ") + decoded->kindDescription() +
                                ", not a dictionary of applications"};
    }

    // Returning at the first bad element discards the rules gathered so far, so one faulty output
    // makes this form fail for every app.
    const auto listForm = [&]() -> DecodedRules {
        SavedRoutes::Rules rules;
        for (const auto& [app, value] : *root) {
            const auto* list = value.array();
            if (!list) {
                return RulesProblem{
                    app, std::string("is ") + value.kindDescription() + ", not a list of outputs"};
            }
            auto& targets = rules[app];
            for (const auto& element : *list) {
                auto target = decodeTarget(element);
                if (auto* problem = std::get_if<std::string>(&target)) {
                    return RulesProblem{app, "has an output " + *problem};
                }
                targets.push_back(std::move(std::get<SavedRoutes::Target>(target)));
            }
        }
        return rules;
    };
    // The older form: one target per app instead of a list.
    const auto singleForm = [&]() -> DecodedRules {
        SavedRoutes::Rules rules;
        for (const auto& [app, value] : *root) {
            auto target = decodeTarget(value);
            if (auto* problem = std::get_if<std::string>(&target)) {
                return RulesProblem{app, "is an output " + *problem};
            }
            rules[app] = {std::move(std::get<SavedRoutes::Target>(target))};
        }
        return rules;
    };
    auto rules = listForm();
    // The older form is tried only after the list form fails. With one app holding a dictionary
    // and another a list, both forms fail and meantSingle is false, so the problem from the list
    // form is kept.
    if (std::holds_alternative<RulesProblem>(rules)) {
        auto single = singleForm();
        // Report the form the value was meant to have: the older one only
        // when every rule is a dictionary.
        const bool meantSingle =
            std::ranges::all_of(*root, [](const auto& entry) { return entry.second.dictionary(); });
        if (std::holds_alternative<SavedRoutes::Rules>(single) || meantSingle) {
            rules = std::move(single);
        }
    }
    if (auto* found = std::get_if<SavedRoutes::Rules>(&rules)) {
        // An app with an empty list counts as having no rule. Dropping it here matches toggle(),
        // so a non-empty rules_ means that some app really has a target, which needsCapture()
        // depends on.
        std::erase_if(*found, [](const auto& entry) { return entry.second.empty(); });
    }
    return rules;
}

}  // namespace

std::shared_ptr<SavedRoutes> SavedRoutes::make(UserDefaults& defaults, ScheduleUnityCheck scheduleUnityCheck) {
    // An empty function is replaced here, so releaseAtUnity() can call the scheduler without
    // testing it.
    if (!scheduleUnityCheck) {
        scheduleUnityCheck = [](std::shared_ptr<DispatchWorkItem> item) {
            DispatchQueue::main()->asyncAfter(std::chrono::milliseconds(10), std::move(item));
        };
    }
    // The constructor is private, so std::make_shared cannot reach it. Shared ownership is
    // required because releaseAtUnity() calls shared_from_this().
    return std::shared_ptr<SavedRoutes>(new SavedRoutes(defaults, std::move(scheduleUnityCheck)));
}

// Keeps a reference to the defaults, which must therefore outlive this object. Absent rules are
// normal and leave rules_ empty without a log line.
SavedRoutes::SavedRoutes(UserDefaults& defaults, ScheduleUnityCheck scheduleUnityCheck)
    : defaults_(defaults), volumes_(defaults), scheduleUnityCheck_(std::move(scheduleUnityCheck)) {
    const auto stored = defaults_.object(kRulesKey);
    if (!stored) return;
    auto decoded =
        stored->data()
            ? decodeStoredRules(*stored->data())
            : RulesProblem{{},
                           std::string("hold ") + stored->kindDescription() + ", not encoded data"};
    if (auto* rules = std::get_if<Rules>(&decoded)) {
        rules_ = std::move(*rules);
        return;
    }
    // Unusable rules load as none; the stored value stays untouched until
    // persist() keeps it aside before replacing it.
    const auto& problem = std::get<RulesProblem>(decoded);
    const auto subject =
        problem.app.empty() ? std::string("Saved rules") : "Saved rule for " + problem.app;
    SystemLog::log("[routing] " + subject + " in " + defaults_.path().string() + " " +
                   problem.what + "; starting with no rules");
    // Remembering the raw value is what lets the first persist() save a copy; without it the next
    // toggle() would overwrite the user's old rules for good.
    unreadableRules_ = *stored;
}

// Writes the list form even for one target, so rules read from the older form are converted the
// next time they are persisted. An absent receiver is left out, since decodeTarget() reads a
// missing key as none but rejects a value that is not a UUID text.
PropertyList::Data SavedRoutes::encodeRules(const Rules& rules) {
    PropertyList::Dictionary root;
    for (const auto& [app, targets] : rules) {
        PropertyList::Array list;
        for (const auto& target : targets) {
            PropertyList::Dictionary element{{"uid", target.uid}, {"name", target.name}};
            if (target.receiverID) element.emplace("receiverID", *target.receiverID);
            list.emplace_back(std::move(element));
        }
        root.emplace(app, std::move(list));
    }
    return PropertyList(std::move(root)).encodeBinary();
}

// Goes through the same decoder as the constructor but drops the description of the problem.
std::optional<SavedRoutes::Rules> SavedRoutes::decodeRules(const PropertyList::Data& data) {
    auto decoded = decodeStoredRules(data);
    if (auto* rules = std::get_if<Rules>(&decoded)) return std::move(*rules);
    return std::nullopt;
}

void SavedRoutes::persist() {
    if (unreadableRules_) {
        // The copy must be made before the set() below replaces the value. Resetting the member
        // afterwards means that later calls do not keep it aside again.
        const auto key = defaults_.keepAside(kRulesKey, *unreadableRules_);
        unreadableRules_.reset();
        SystemLog::log("[routing] Kept the unreadable saved rules of " + defaults_.path().string() +
                       " under \"" + key + "\" before replacing them");
    }
    defaults_.set(kRulesKey, encodeRules(rules_));
}

void SavedRoutes::toggle(const std::optional<Target>& target, const std::string& app) {
    if (!target) {
        rules_.erase(app);
        persist();
        return;
    }
    // Works on a copy and writes it back at the end, so an app without a rule needs no separate
    // path and no empty list is left in rules_.
    auto list = rules_.contains(app) ? rules_.at(app) : std::vector<Target>{};
    // Only the UID is compared: choosing a device again under a new name removes it rather than
    // adding a second entry.
    const auto same = std::find_if(list.begin(), list.end(), [&](const Target& t) { return t.uid == target->uid; });
    if (same != list.end()) {
        list.erase(same);
    } else {
        list.push_back(*target);
    }
    if (list.empty()) {
        rules_.erase(app);
    } else {
        rules_[app] = std::move(list);
    }
    persist();
}

// An app without an override plays at full volume, 1.0.
float SavedRoutes::appVolume(const std::string& app) const {
    const auto it = volumes_.overrides().find(app);
    return it == volumes_.overrides().end() ? 1.0F : it->second;
}

void SavedRoutes::cancelUnityCheck(const std::string& app) {
    if (const auto it = unityChecks_.find(app); it != unityChecks_.end()) {
        it->second->cancel();
        unityChecks_.erase(it);
    }
}

void SavedRoutes::setAppVolume(float volume, const std::string& app) {
    // The stored volume is compared before and after set(), so a call that leaves it the same
    // disturbs neither a pending check nor the running route.
    const float old = appVolume(app);
    volumes_.set(volume, app);
    const float now = appVolume(app);
    if (now == old) return;
    // A pending check belongs to the previous volume. Going from 0.5 to 1.0 schedules one; moving
    // on to 0.7 must cancel it, as the route is needed again.
    cancelUnityCheck(app);
    const auto it = active_.find(app);
    // Without a running route only the stored volume changes; reconcile() passes it as the initial
    // gain when it starts one.
    if (it == active_.end() || !it->second.route->isRunning()) return;
    it->second.route->setGain(now);
    // A route that exists only for the volume goes once the fade to 100 % is done.
    if (now == 1.0F && it->second.destination.systemPlayback()) {
        releaseAtUnity(app, it->second.route, kUnityChecks);
    }
}

bool SavedRoutes::isAppVolumeApplied(const std::string& app) const {
    const auto it = active_.find(app);
    return it != active_.end() && it->second.route->isRunning();
}

// Takes the devices the route was started with and keeps those still in the current rule. A device
// just toggled off thus disappears here before reconcile() has replaced the route. A route
// following the system output gives an empty map.
std::map<std::string, AudioDevice> SavedRoutes::activeOutputs(const std::string& app) const {
    const auto it = active_.find(app);
    if (it == active_.end() || !it->second.route->isRunning()) return {};
    const auto* devices = it->second.destination.pinnedDevices();
    if (!devices) return {};
    std::set<std::string> chosen;
    if (const auto rule = rules_.find(app); rule != rules_.end()) {
        for (const auto& target : rule->second) chosen.insert(target.uid);
    }
    std::map<std::string, AudioDevice> result;
    for (const auto& [uid, device] : *devices) {
        if (chosen.contains(uid)) result.emplace(uid, device);
    }
    return result;
}

// Pending checks count too: during the fade back to 100 % the app may have neither rule nor volume
// left, yet its route is still capturing.
bool SavedRoutes::needsCapture() const {
    return !rules_.empty() || !volumes_.overrides().empty() || !unityChecks_.empty();
}

void SavedRoutes::updatePermission(CapturePermission::Status status) {
    // An unknown status does not erase an earlier answer, so a denial holds until the permission
    // is reported as authorized.
    if (status != CapturePermission::Status::unknown) verifiedPermission_ = status;
    if (verifiedPermission_ != CapturePermission::Status::denied) return;
    // Must come before the messages are set, because stop() clears status_.
    stop();
    const std::string message = VantrelAudioError::captureDenied().errorDescription();
    std::map<std::string, std::string> fresh;
    for (const auto& [app, targets] : rules_) fresh[app] = message;
    for (const auto& [app, volume] : volumes_.overrides()) fresh[app] = message;
    status_ = std::move(fresh);
}

void SavedRoutes::stop() {
    for (auto& [app, item] : unityChecks_) item->cancel();
    unityChecks_.clear();
    // Emptying active_ before stopping anything means that code run by a route's stop() finds no
    // live routes here, and the loop does not walk a map that could change under it.
    auto routes = std::exchange(active_, {});
    for (auto& [app, entry] : routes) entry.route->stop();
    status_.clear();
}

void SavedRoutes::reconcile(const std::map<std::string, AudioDevice>& outputs, const std::set<std::string>& apps,
                            const std::optional<SystemResult>& system, const Start& start) {
    // Returns before the statuses are cleared, so the messages set by updatePermission() stay
    // visible.
    if (verifiedPermission_ == CapturePermission::Status::denied) return;
    status_.clear();

    // Decide where every app with a rule or a volume must go.
    std::set<std::string> candidates;
    for (const auto& [app, targets] : rules_) candidates.insert(app);
    for (const auto& [app, volume] : volumes_.overrides()) candidates.insert(app);
    std::map<std::string, Destination> wanted;
    for (const auto& app : candidates) {
        const auto rule = rules_.find(app);
        const std::vector<Target> targets = rule == rules_.end() ? std::vector<Target>{} : rule->second;
        // Splits the saved targets by presence. With A present and B absent, the app plays on A
        // and its status names B; with neither present it falls through to the volume case below.
        std::map<std::string, AudioDevice> present;
        std::vector<std::string> missing;
        for (const auto& target : targets) {
            if (const auto it = outputs.find(target.uid); it != outputs.end()) {
                present.emplace(target.uid, it->second);
            } else {
                missing.push_back(target.name);
            }
        }
        if (!targets.empty()) {
            if (present.empty()) {
                status_[app] = "Waiting for device";
            } else if (!missing.empty()) {
                std::string text = "Waiting for ";
                for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
                status_[app] = text;
            }
        }
        if (!present.empty()) {
            wanted.emplace(app, Destination::pinned(std::move(present)));
            continue;
        }
        // Reached only when no saved device is present. At full volume nothing is captured; below
        // it the app needs a route to the system output, and a reason for not having one replaces
        // any "Waiting for device" text.
        if (appVolume(app) < 1.0F) {
            // Only volume-only routes wait for an authorized status. A pinned route is also tried
            // while the status is unknown.
            if (verifiedPermission_ != CapturePermission::Status::authorized) {
                status_[app] = "System Audio Recording permission required";
            } else if (!system) {
                status_[app] = "Waiting for system output";
            } else if (const auto* error = std::get_if<VantrelAudioError>(&*system)) {
                status_[app] = error->errorDescription();
            } else {
                wanted.emplace(app, Destination::system(std::get<SystemPlayback>(*system)));
            }
        }
    }

    // Keep the routes that still do the right thing; stop every other one
    // before anything new starts.
    const SystemPlayback* playback = system ? std::get_if<SystemPlayback>(&*system) : nullptr;
    for (auto it = active_.begin(); it != active_.end();) {
        const auto& [app, entry] = *it;
        const bool running = entry.route->isRunning();
        const auto want = wanted.find(app);
        const bool same = running && want != wanted.end() && want->second == entry.destination;
        // An app back at 100 % is no longer in wanted, but stopping its route now would cut the
        // fade short. It stays while its check is pending and the system output is unchanged.
        const bool releasing = running && unityChecks_.contains(app) && want == wanted.end() && playback &&
                               entry.destination.systemPlayback() && *entry.destination.systemPlayback() == *playback;
        if (same || releasing) {
            ++it;
            continue;
        }
        // app and entry refer into the map element, so the check is cancelled and the route copied
        // before erase() destroys them.
        cancelUnityCheck(app);
        auto route = entry.route;
        it = active_.erase(it);
        route->stop();
    }

    // Start what is missing.
    for (const auto& [app, destination] : wanted) {
        // A route still in active_ here passed the comparison above and already plays to the
        // wanted destination.
        if (active_.contains(app)) continue;
        if (!apps.contains(app)) {
            status_[app] = "Waiting for app";
            continue;
        }
        std::vector<AudioDevice> devices;
        if (const auto* playbackOutputs = destination.systemPlayback()) {
            for (const auto& [uid, device] : playbackOutputs->outputs) devices.push_back(device);  // UID order
        } else {
            const auto* present = destination.pinnedDevices();
            // Follows the order of the saved rule, not the UID order of the map, and skips absent
            // devices. at() finds the app because a pinned destination is made only from a rule.
            for (const auto& target : rules_.at(app)) {
                if (const auto found = present->find(target.uid); found != present->end()) {
                    devices.push_back(found->second);
                }
            }
        }
        try {
            auto route = start(app, devices, appVolume(app));
            active_.insert_or_assign(app, Active{destination, std::move(route)});
        } catch (const std::exception& error) {
            // A failed start leaves no entry in active_, so the next pass tries again, and the
            // loop goes on to the other apps.
            status_[app] = error.what();
        }
    }
}

// Rebuilds each app's list, filling in unknown receivers, following a receiver to its new UID and
// refreshing its name. Targets without a known receiver pass through unchanged.
void SavedRoutes::resolveAirPlay(const std::set<std::string>& liveUIDs,
                                 const std::map<std::string, std::string>& receivers,
                                 const std::map<std::string, std::string>& names) {
    bool changed = false;
    for (auto& [app, targets] : rules_) {
        std::vector<Target> fresh;
        for (const auto& target : targets) {
            std::optional<std::string> receiver = target.receiverID;
            if (!receiver) {
                if (const auto it = receivers.find(target.uid); it != receivers.end()) receiver = it->second;
            }
            if (!receiver) {
                fresh.push_back(target);
                continue;
            }
            std::string uid = target.uid;
            // If saved UID A is gone and live UID B alone belongs to the same receiver, the target
            // moves to B. With no match or several, it keeps A rather than picking one
            // arbitrarily.
            if (!liveUIDs.contains(uid)) {
                std::vector<std::string> matches;
                for (const auto& live : liveUIDs) {
                    if (const auto it = receivers.find(live); it != receivers.end() && it->second == *receiver) {
                        matches.push_back(live);
                    }
                }
                if (matches.size() == 1) uid = matches.front();
            }
            const auto name = names.find(*receiver);
            fresh.push_back(Target{uid, name == names.end() ? target.name : name->second, receiver});
        }
        std::set<std::string> seen;
        // Two targets can end on the same UID after the move. The first is kept, since toggle()
        // expects a UID at most once per app.
        std::erase_if(fresh, [&](const Target& t) { return !seen.insert(t.uid).second; });
        if (fresh != targets) {
            targets = std::move(fresh);
            changed = true;
        }
    }
    if (changed) persist();
}

// Schedules one check, which either finishes the release or schedules the next with one fewer
// left. Starting from 12, the last runs with 1 left, about 120 ms later at the default delay, and
// releases the route even if the fade has not been confirmed.
void SavedRoutes::releaseAtUnity(const std::string& app, const std::shared_ptr<PlayingRoute>& route, int checksLeft) {
    // Weak references keep a waiting check from prolonging the life of this object or of a route
    // already replaced.
    std::weak_ptr<SavedRoutes> weakSelf = shared_from_this();
    std::weak_ptr<PlayingRoute> weakRoute = route;
    auto item = std::make_shared<DispatchWorkItem>([weakSelf, weakRoute, app, checksLeft] {
        const auto self = weakSelf.lock();
        const auto checked = weakRoute.lock();
        if (!self || !checked) return;
        const auto it = self->active_.find(app);
        // The app may have a newer route by now; this check must not stop that one.
        if (it == self->active_.end() || it->second.route != checked) return;
        if (self->volumes_.overrides().contains(app)) return;
        const bool done = checked->hasRenderedUnityGain() || !checked->isRunning() || checksLeft == 1;
        if (!done) {
            self->releaseAtUnity(app, checked, checksLeft - 1);
            return;
        }
        // Both entries go before stop(), so the route is no longer listed while it shuts down;
        // checked keeps it alive until then.
        self->cancelUnityCheck(app);
        self->active_.erase(it);
        checked->stop();
    });
    // Registered before it is handed over, so a scheduler that runs the item at once still lets
    // the check remove its own entry.
    unityChecks_[app] = item;
    scheduleUnityCheck_(std::move(item));
}
