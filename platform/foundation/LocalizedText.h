#pragma once
// Text compared and numbers written the way the user's language expects:
// case-insensitive search, the order in which a file browser lists names,
// and percentages. All follow the
// user's locale as ICU finds it in the environment (even while the process
// runs in the "C" locale). No state; any thread.

#include <cstddef>
#include <string>
#include <vector>

namespace LocalizedText {

/// Whether `text` contains `query`, letter case ignored by full Unicode case
/// folding ("ß" matches "SS"), with the Turkic dotted and dotless i.
bool containsIgnoringCase(const std::string& text, const std::string& query);

/// The positions of `texts` in the order a file browser lists them: the
/// locale's collation, digits inside a text compared by numeric value
/// ("Speaker 9" before "Speaker 10"); equal texts keep their order.
std::vector<std::size_t> standardOrder(const std::vector<std::string>& texts);

/// `fraction` (0.5 for half) as a whole percentage in the user's locale:
/// "50%", "50 %" in French, "%50" in Turkish. Halves round to even.
std::string percent(double fraction);

/// `items` in the standard order of their names; equal names keep their order.
template <class Item, class Name>
std::vector<Item> sortedByName(std::vector<Item> items, Name name) {
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const auto& item : items) names.push_back(name(item));
    std::vector<Item> sorted;
    sorted.reserve(items.size());
    for (const auto index : standardOrder(names)) sorted.push_back(std::move(items[index]));
    return sorted;
}

}  // namespace LocalizedText
