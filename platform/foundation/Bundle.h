#pragma once
// Bundle: the program's own metadata (its Info.plist values) and the path of
// its executable. main() installs the bundle built into the program; tests
// install their own to try other metadata.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/PropertyList.h"

class Bundle {
public:
    Bundle(PropertyList::Dictionary info, std::filesystem::path executable)
        : info_(std::move(info)), executable_(std::move(executable)) {}

    /// The installed main bundle; without one, a bundle with no metadata and
    /// the running executable.
    static const Bundle& main();
    static std::shared_ptr<const Bundle> setMain(std::shared_ptr<const Bundle> bundle);
    /// The path of the running executable (/proc/self/exe resolved).
    static std::optional<std::filesystem::path> runningExecutable();

    const PropertyList* object(const std::string& infoDictionaryKey) const;
    const std::optional<std::filesystem::path>& executablePath() const noexcept {
        return executable_;
    }

private:
    PropertyList::Dictionary info_;
    std::optional<std::filesystem::path> executable_;
};
