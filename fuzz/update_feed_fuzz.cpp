// The update feed (RSS with the program's own elements), as the server sends
// it. A feed that cannot be used is one UpdateError; the release picked from
// one that can is one of its items and newer than what runs.
#include <algorithm>
#include <cstdint>

#include "application/updates/UpdateError.h"
#include "application/updates/UpdateFeed.h"
#include "application/updates/UpdateVersion.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<UpdateItem> items;
    try {
        items = UpdateFeed::parse(fuzz::text(data, size));
    } catch (const UpdateError&) {
        return 0;
    }
    for (const auto* running : {"0", "1", "21", "1.10"}) {
        const auto best = UpdateFeed::best(items, running, "6.1.0");
        if (!best) continue;
        if (std::find(items.begin(), items.end(), *best) == items.end()) fuzz::finding();
        if (UpdateVersion::compare(best->version, running) <= 0) fuzz::finding();
    }
    return 0;
}
