#pragma once
// UpdateText: text from outside (a server's answer, the feed, an archive's
// entry names) made safe for a log line or the update dialog. Control
// characters would end a log line early and forge the next one, move a
// terminal's cursor or reorder what is shown; they become visible escapes.
// Any thread.

#include <string>
#include <string_view>

namespace UpdateText {

/// `text` with every control character written out: "\n", "\r" and "\t",
/// "\xHH" for the other C0 controls, DEL and each byte that is not UTF-8,
/// and "\u{HHHH}" for the C1 controls and the characters that reorder or
/// break lines (bidirectional overrides and isolates, the line and
/// paragraph separators). Everything else, backslashes included, stays.
std::string printable(std::string_view text);

}  // namespace UpdateText
