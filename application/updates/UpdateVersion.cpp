/*
 * Splits version texts at their dots and compares them part by part as digit strings, without
 * converting to integers. The same splitting serves isValid(), which compare() expects its callers
 * to have consulted, and fromKernelRelease(), which cuts a kernel's release text down to a version
 * that compare() accepts.
 */
#include "application/updates/UpdateVersion.h"

#include <sys/utsname.h>

#include <vector>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The parts are views into `text` and must not outlive it. Empty parts are kept: "1..2" gives "1",
// "" and "2", and an empty text gives one empty part, which is how isValid() notices them.
std::vector<std::string_view> components(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Compares two digit runs by value without converting them, so that no
// component is too large.
int compareNumbers(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    // Without leading zeros the longer run is the larger number, so "10" beats "9"; at equal
    // length the order of the characters is the order of the values.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

namespace UpdateVersion {

bool isValid(std::string_view text) {
    for (const auto part : components(text)) {
        if (part.empty()) return false;
        for (const char c : part) {
            if (!isDigit(c)) return false;
        }
    }
    return true;
}

int compare(std::string_view a, std::string_view b) {
    const auto left = components(a);
    const auto right = components(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        // The shorter version is padded with zeros: for "1.2" and "1.2.1" the third pair is "0"
        // and "1", so the first is older.
        const auto x = i < left.size() ? left[i] : std::string_view("0");
        const auto y = i < right.size() ? right[i] : std::string_view("0");
        if (const int order = compareNumbers(x, y); order != 0) return order;
    }
    return 0;
}

std::optional<std::string> fromKernelRelease(std::string_view release) {
    std::size_t end = 0;
    while (end < release.size() && (isDigit(release[end]) || release[end] == '.')) ++end;
    auto numeric = release.substr(0, end);
    while (!numeric.empty() && numeric.back() == '.') numeric.remove_suffix(1);
    // A start such as "6..1" consists of digits and dots but is still no version.
    if (numeric.empty() || !isValid(numeric)) return std::nullopt;
    return std::string(numeric);
}

std::string system() {
    utsname names{};
    // "0" is older than any version with a component above zero, so an unreadable release does not
    // count as meeting such a minimum.
    if (uname(&names) != 0) return "0";
    return fromKernelRelease(names.release).value_or("0");
}

}  // namespace UpdateVersion
