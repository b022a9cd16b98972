#include "platform/foundation/LocalizedText.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <string_view>

namespace LocalizedText {

namespace {

// Full case folding, so that a final sigma matches the other sigmas too.
// Only the Turkic languages fold differently: there I pairs with dotless ı,
// and İ with i.
icu::UnicodeString folded(const std::string& text) {
    const std::string_view language = icu::Locale::getDefault().getLanguage();
    const bool turkic = language == "tr" || language == "az";
    return icu::UnicodeString::fromUTF8(text).foldCase(turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
}

// ICU reads a "C" or "POSIX" environment as en_US_POSIX, whose collation is
// code-point order: "Zebra" before "apple". Someone who set no language
// still expects names listed alphabetically, so that case gets the root
// collation, the common order of all languages.
std::unique_ptr<icu::Collator> standardCollator() {
    const icu::Locale& user = icu::Locale::getDefault();
    const bool posix = std::string_view(user.getVariant()) == "POSIX";
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(
        icu::Collator::createInstance(posix ? icu::Locale::getRoot() : user, status));
    if (U_FAILURE(status)) return nullptr;
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    return U_FAILURE(status) ? nullptr : std::move(collator);
}

}  // namespace

bool containsIgnoringCase(const std::string& text, const std::string& query) {
    return folded(text).indexOf(folded(query)) >= 0;
}

std::vector<std::size_t> standardOrder(const std::vector<std::string>& texts) {
    std::vector<std::size_t> order(texts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto collator = standardCollator();
    if (!collator) {
        // Without ICU's collation data, a stable order by code points is
        // still an order the user can scan.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return texts[a] < texts[b]; });
        return order;
    }
    std::vector<icu::UnicodeString> keys;
    keys.reserve(texts.size());
    for (const auto& text : texts) keys.push_back(icu::UnicodeString::fromUTF8(text));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        UErrorCode status = U_ZERO_ERROR;
        return collator->compare(keys[a], keys[b], status) == UCOL_LESS;
    });
    return order;
}

std::string percent(double fraction) {
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createPercentInstance(status));
    if (U_FAILURE(status) || !format) return std::to_string(std::lround(fraction * 100.0)) + "%";
    format->setMaximumFractionDigits(0);
    icu::UnicodeString formatted;
    format->format(fraction, formatted);
    std::string text;
    formatted.toUTF8String(text);
    return text;
}

}  // namespace LocalizedText
