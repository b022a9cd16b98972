/*
 * Makes random UUID text and checks or normalizes text that comes from elsewhere. make() fills 16
 * bytes, fixes the version and variant bits and writes them as hex; parse() leaves the layout
 * check to isValid() and then only changes letter case.
 */
#include "platform/foundation/UUID.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <random>

namespace UUID {

std::string make() {
    // Drawing a number changes the generator that all threads share, so the draws are made under
    // this mutex; the formatting works on local data and needs no lock.
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    std::array<std::uint8_t, 16> bytes{};
    {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < bytes.size(); i += 8) {
            const std::uint64_t word = generator();
            for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (k * 8));
        }
    }
    // For example, 0xB7 becomes 0x47 here, and 0xFF becomes 0xBF in the next step.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the ones
        // isValid() expects.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0x0F]);
    }
    return text;
}

bool isValid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Catches a missing dash and a misplaced one alike.
        if (dash != (text[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

std::optional<std::string> parse(const std::string& text) {
    if (!isValid(text)) return std::nullopt;
    std::string upper = text;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

}  // namespace UUID
