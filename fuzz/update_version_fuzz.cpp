// Version texts of the update mechanism. Input: two texts separated by a
// NUL. Valid versions compare as a total order; a kernel release's numeric
// start is a valid version.
#include <cstdint>

#include "application/updates/UpdateVersion.h"
#include "fuzz/FuzzInput.h"

namespace {
int sign(int value) { return (value > 0) - (value < 0); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    const auto nul = input.find('\0');
    const std::string a = input.substr(0, nul);
    const std::string b = nul == std::string::npos ? std::string("0") : input.substr(nul + 1);
    for (const auto& text : {a, b}) {
        if (const auto release = UpdateVersion::fromKernelRelease(text); release && !UpdateVersion::isValid(*release)) {
            fuzz::finding();
        }
    }
    if (!UpdateVersion::isValid(a) || !UpdateVersion::isValid(b)) return 0;
    if (UpdateVersion::compare(a, a) != 0) fuzz::finding();
    if (sign(UpdateVersion::compare(a, b)) != -sign(UpdateVersion::compare(b, a))) fuzz::finding();
    if (UpdateVersion::compare(a, b) == 0 && UpdateVersion::compare(a + ".0", b) != 0) fuzz::finding();
    if (UpdateVersion::compare(a + ".1", a) <= 0) fuzz::finding();
    return 0;
}
