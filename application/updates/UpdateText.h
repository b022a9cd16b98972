#pragma once
// UpdateText: text from outside (a server's answer, the feed, an archive's
// entry names) made safe for a log line or the update dialog. Control
// characters would end a log line early and forge the next one, move a
// terminal's cursor or reorder what is shown; they become visible escapes.
// And it may be of any length: what is shown of it is cut. Any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace UpdateText {

/// What is shown of one text from outside (a name, a URL, a field).
inline constexpr std::size_t kShownCharacters = 200;
/// What is shown of a whole line that quotes such texts.
inline constexpr std::size_t kLineCharacters = 1000;

/// `text` with every control character written out: "\n", "\r" and "\t",
/// "\xHH" for the other C0 controls, DEL and each byte that is not UTF-8,
/// and "\u{HHHH}" for the C1 controls and every format character: those
/// that hide or join text unseen (zero-width spaces and joiners, the soft
/// hyphen, the byte order mark, tags), that reorder it (direction marks,
/// bidirectional embeddings, overrides and isolates) or break its lines
/// (the line and paragraph separators). Everything else, backslashes
/// included, stays.
/// Cut after `limit` characters of what is shown (an escape counts as the
/// characters it shows, and is left out whole rather than cut), with "…"
/// where it is cut. Printable text stays as it is, so a text may be made
/// printable again.
std::string printable(std::string_view text, std::size_t limit = kShownCharacters);

}  // namespace UpdateText
