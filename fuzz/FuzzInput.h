#pragma once
// Small helpers the fuzz targets share: the input as text, split into
// fields, and a scratch folder of the process's own.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string text(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

/// The input cut at every `separator`; a trailing empty field is kept, so an
/// input of n separators always gives n + 1 fields.
inline std::vector<std::string> fields(std::string_view input, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = input.find(separator, start);
        parts.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

/// An empty folder for this process, in memory where the system has that,
/// emptied again on every call.
inline const std::filesystem::path& scratch() {
    // Never destroyed: the removal at exit runs after static destructors.
    static const std::filesystem::path* const folder = [] {
        const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        const auto* path = new std::filesystem::path(base / ("vantrel-fuzz-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*path);
        std::atexit([] { std::error_code ignored; std::filesystem::remove_all(*folder, ignored); });
        return path;
    }();
    for (const auto& entry : std::filesystem::directory_iterator(*folder)) std::filesystem::remove_all(entry.path());
    return *folder;
}

/// Ends the run as a finding: libFuzzer keeps the input that got here.
[[noreturn]] inline void finding() { std::abort(); }

}  // namespace fuzz
