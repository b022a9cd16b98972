#pragma once
// Text compared the way the user's language expects: case-insensitive
// search and the order in which a file browser lists names. Both follow the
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

}  // namespace LocalizedText
