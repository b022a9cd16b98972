// A whole settings file as the program finds it at start: the user defaults
// read it (moving it aside when it is no property list), then the
// per-application volumes and the saved rules are read from it.
#include <cmath>
#include <cstdint>
#include <fstream>

#include "application/AppVolumes.h"
#include "application/SavedRoutes.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/SameValue.h"
#include "platform/foundation/SystemLog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const SystemLog::Silence silence;
    const auto file = fuzz::scratch() / "settings.plist";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    UserDefaults defaults(file);
    AppVolumes volumes(defaults);
    for (const auto& [app, volume] : volumes.overrides()) {
        if (!std::isfinite(volume) || volume < 0 || volume >= 1) fuzz::finding();
    }
    if (const auto rules = defaults.data(SavedRoutes::kRulesKey)) SavedRoutes::decodeRules(*rules);
    // The first change keeps whatever was dropped and must leave a file
    // that reads back.
    volumes.set(0.5f, "fuzz.app");
    const UserDefaults reread(file);
    if (!fuzz::sameValue(reread.dictionaryRepresentation(), defaults.dictionaryRepresentation())) fuzz::finding();
    return 0;
}
