#pragma once
// AppVolumes: the applications whose volume is below 100 %, kept in the
// user defaults under "PerAppVolumes" (bundle identifier → number). An app at
// 100 % has no entry; every stored value is finite, at least 0 and below 1.
// Main thread.
//
// Stored entries the program cannot use are dropped with one log line each,
// and before the first write replaces them they are kept under a key of
// their own, so a value the user saved is never lost unseen.

#include <map>
#include <optional>
#include <string>

#include "platform/foundation/UserDefaults.h"

class AppVolumes {
public:
    static constexpr const char* kKey = "PerAppVolumes";

    /// Reads the stored overrides, dropping (and logging) values that are not
    /// numbers (booleans included) or not in [0, 1).
    explicit AppVolumes(UserDefaults& defaults);

    /// Stores `volume` (clamped to [0, 1]) for `app`; 1 removes the override.
    /// A non-finite volume, or one equal to what is stored, writes nothing.
    void set(float volume, const std::string& app);
    const std::map<std::string, float>& overrides() const { return overrides_; }

private:
    void keepDropped();

    UserDefaults& defaults_;
    std::map<std::string, float> overrides_;
    /// What was dropped on load (the entries, or the whole value when it is
    /// no dictionary) until it is kept aside.
    std::optional<PropertyList> dropped_;
};
