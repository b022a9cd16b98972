// A whole settings file as the program finds it at start: the user defaults
// read it (moving it aside when it is no property list), then the
// per-application volumes and the saved rules are read from it, and one
// volume is changed, which saves the file.
//
// Nothing the file held may be lost: a file that is no dictionary is moved
// aside whole, and after the save every other key reads back as the file
// form keeps it (dates to the second).
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <span>

#include "application/routing/AppVolumes.h"
#include "application/routing/SavedRoutes.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/SameValue.h"
#include "platform/foundation/FileContents.h"
#include "platform/foundation/SystemLog.h"

namespace {

// The input as the settings file keeps it after a save, when it is one.
std::optional<PropertyList::Dictionary> asSaved(const std::uint8_t* data, std::size_t size) {
    const auto decoded = PropertyList::decode(std::span(data, size));
    if (!decoded || !decoded->dictionary()) return std::nullopt;
    const auto saved = PropertyList::decode(decoded->encodeXML());
    if (!saved || !saved->dictionary()) fuzz::finding();
    return *saved->dictionary();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const SystemLog::Silence silence;
    const auto& folder = fuzz::scratch();
    const auto file = folder / "settings.plist";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const auto expected = asSaved(data, size);
    UserDefaults defaults(file);
    if (!expected) {
        // Moved aside whole, and nothing else made of it.
        std::size_t aside = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path() == file) fuzz::finding();
            if (FileContents::read(entry.path(), size + 1) != fuzz::text(data, size)) fuzz::finding();
            ++aside;
        }
        if (aside != 1 || !defaults.dictionaryRepresentation().empty()) fuzz::finding();
    }
    AppVolumes volumes(defaults);
    for (const auto& [app, volume] : volumes.overrides()) {
        if (!std::isfinite(volume) || volume < 0 || volume >= 1) fuzz::finding();
    }
    if (const auto rules = defaults.data(SavedRoutes::kRulesKey)) SavedRoutes::decodeRules(*rules);
    // The first change keeps whatever was dropped and must leave a file
    // that reads back.
    volumes.set(0.5f, "fuzz.app");
    const UserDefaults reread(file);
    const auto held = reread.dictionaryRepresentation();
    if (!fuzz::sameValue(held, defaults.dictionaryRepresentation())) fuzz::finding();
    if (expected) {
        for (const auto& [key, value] : *expected) {
            if (key == AppVolumes::kKey) continue;
            const auto kept = held.find(key);
            if (kept == held.end() || !fuzz::sameValue(kept->second, value)) fuzz::finding();
        }
    }
    return 0;
}
