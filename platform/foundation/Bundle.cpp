/*
 * Keeps one process-wide bundle behind a mutex and answers metadata lookups from it. main() fills
 * an empty slot on first use, while setMain() swaps the slot and hands back its former content.
 */
#include "platform/foundation/Bundle.h"

#include <mutex>
#include <utility>

namespace {

std::mutex& mainMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const Bundle>& mainBundle() {
    static std::shared_ptr<const Bundle> bundle;
    return bundle;
}

}  // namespace

std::optional<std::filesystem::path> Bundle::runningExecutable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

const Bundle& Bundle::main() {
    std::lock_guard lock(mainMutex());
    auto& bundle = mainBundle();
    if (!bundle) {
        auto exe = runningExecutable();
        bundle = std::make_shared<Bundle>(PropertyList::Dictionary{}, exe.value_or(""));
    }
    return *bundle;
}

// The reference main() gave out outlives its lock, so keep the returned pointer while such
// references to the former bundle are in use. Installing null empties the slot, and the next
// main() builds the default again.
std::shared_ptr<const Bundle> Bundle::setMain(std::shared_ptr<const Bundle> bundle) {
    std::lock_guard lock(mainMutex());
    return std::exchange(mainBundle(), std::move(bundle));
}

const PropertyList* Bundle::object(const std::string& infoDictionaryKey) const {
    const auto it = info_.find(infoDictionaryKey);
    return it == info_.end() ? nullptr : &it->second;
}
