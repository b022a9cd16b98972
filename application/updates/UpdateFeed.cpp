/*
 * Turns the feed's XML into update items and picks the one to offer. parse checks the root, the
 * channel and the namespace prefix, then hands each item node to an ItemReader, which copies the
 * texts out under length limits. One bad item throws, so the caller gets all items or none. best
 * works on the parsed items and relies on parse having checked their version strings. A channel
 * without items gives an empty list, and from that no offer.
 */
#include "application/updates/UpdateFeed.h"

#include <pugixml.hpp>

#include <charconv>
#include <cstring>

#include "application/updates/UpdateError.h"
#include "application/updates/UpdateText.h"
#include "application/updates/UpdateVersion.h"

namespace {

// Being noreturn, it lets prefixOf end in a call to it without a return value.
[[noreturn]] void malformed(const std::string& what) {
    throw UpdateError(UpdateError::Code::feedMalformed, "The update feed is malformed: " + what);
}

// A text of the feed without the blanks around it (its XML's layout).
// Its control characters, a line break that would forge a second log
// line among them, are escaped when it is shown (UpdateText::printable).
std::string trimmed(const char* text) {
    const std::string value(text);
    const auto first = value.find_first_not_of(" \t\r\n");
    // A text of blanks only counts as empty; without this return, substr would throw out_of_range
    // at npos.
    if (first == std::string::npos) return {};
    return value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
}

// The prefix the feed binds to our namespace on <rss>, with its colon.
std::string prefixOf(const pugi::xml_node& rss) {
    // "xmlns:vantrel" bound to kNamespace gives "vantrel:", as substr(6) drops "xmlns:". A default
    // namespace (plain "xmlns") does not match, and the first matching attribute wins.
    for (const auto& attribute : rss.attributes()) {
        const std::string name = attribute.name();
        if (name.starts_with("xmlns:") && std::strcmp(attribute.value(), UpdateFeed::kNamespace) == 0) {
            return name.substr(6) + ":";
        }
    }
    malformed(std::string("<rss> does not declare the namespace ") + UpdateFeed::kNamespace);
}

// The most a release needs for each text, in bytes: a longer one is not a
// release's, and the feed is malformed.
constexpr std::size_t kVersionBytes = 64;
constexpr std::size_t kTextBytes = 256;
constexpr std::size_t kURLBytes = 2048;
constexpr std::size_t kLengthBytes = 32;

// Reads one <item>. It holds a handle into the parsed document, which must stay alive while it
// reads; the strings it returns are copies.
class ItemReader {
public:
    ItemReader(const pugi::xml_node& node, std::size_t index, std::string prefix)
        : node_(node), where_("item " + std::to_string(index)), prefix_(std::move(prefix)) {}

    UpdateItem read() const {
        UpdateItem item;
        item.version = required("version", kVersionBytes);
        if (!UpdateVersion::isValid(item.version)) {
            fail("<" + prefix_ + "version> \"" + item.version + "\" is not a version (numbers separated by dots)");
        }
        item.displayVersion = optional(prefix_ + "displayVersion", kVersionBytes).value_or(item.version);
        item.title = optional("title", kTextBytes);
        item.publicationDate = optional("pubDate", kTextBytes);
        item.minimumSystemVersion = optional(prefix_ + "minimumSystemVersion", kVersionBytes);
        if (item.minimumSystemVersion && !UpdateVersion::isValid(*item.minimumSystemVersion)) {
            fail("<" + prefix_ + "minimumSystemVersion> \"" + *item.minimumSystemVersion + "\" is not a version");
        }
        item.releaseNotesURL = optional(prefix_ + "releaseNotesLink", kURLBytes);
        readEnclosure(item);
        return item;
    }

private:
    // Puts the item's position in front, as in "item 2: <vantrel:version> is missing".
    [[noreturn]] void fail(const std::string& what) const { malformed(where_ + ": " + what); }

    // `what` ("<title>") with its text, unless that is longer than `limit`.
    std::string bounded(const std::string& what, const char* text, std::size_t limit) const {
        // The limit counts the trimmed bytes as the feed has them, before printable changes
        // anything.
        const auto value = trimmed(text);
        if (value.size() > limit) fail(what + " is longer than " + std::to_string(limit) + " bytes");
        return UpdateText::printable(value);
    }

    // Takes the full element name, prefix included. An absent element gives nullopt, but one that
    // is repeated or empty rejects the feed. The sibling search finds a repeat anywhere later in
    // the item, not just next to the first.
    std::optional<std::string> optional(const std::string& name, std::size_t limit) const {
        const auto child = node_.child(name.c_str());
        if (!child) return std::nullopt;
        if (child.next_sibling(name.c_str())) fail("<" + name + "> appears more than once");
        const auto text = bounded("<" + name + ">", child.child_value(), limit);
        if (text.empty()) fail("<" + name + "> is empty");
        return text;
    }

    // Adds the prefix itself, unlike optional, so callers pass the bare local name.
    std::string required(const std::string& localName, std::size_t limit) const {
        const auto value = optional(prefix_ + localName, limit);
        if (!value) fail("<" + prefix_ + localName + "> is missing");
        return *value;
    }

    void readEnclosure(UpdateItem& item) const {
        const auto enclosure = node_.child("enclosure");
        if (!enclosure) fail("<enclosure> is missing");
        if (enclosure.next_sibling("enclosure")) fail("it has more than one <enclosure>");
        // A missing attribute reads as an empty string, so absent and blank URLs end in the same
        // error; the length below works likewise.
        item.archiveURL = bounded("<enclosure> url", enclosure.attribute("url").as_string(), kURLBytes);
        if (item.archiveURL.empty()) fail("<enclosure> has no url");
        const std::string length = bounded("<enclosure> length", enclosure.attribute("length").as_string(), kLengthBytes);
        if (length.empty()) fail("<enclosure> has no length");
        const auto* end = length.data() + length.size();
        const auto [at, error] = std::from_chars(length.data(), end, item.archiveLength);
        // from_chars stops at the first character that is no digit: "123abc" yields 123 with `at`
        // short of `end`, and is refused. A number too large for the field sets `error`.
        if (error != std::errc() || at != end || item.archiveLength == 0) {
            fail("<enclosure> length \"" + length + "\" is not a positive number of bytes");
        }
        const auto signature = enclosure.attribute((prefix_ + "signature").c_str());
        if (signature) {
            const auto text = bounded("<enclosure> " + prefix_ + "signature", signature.value(), kTextBytes);
            // A blank signature is left unset, just like a missing one, and does not reject the
            // feed.
            if (!text.empty()) item.signature = text;
        }
    }

    const pugi::xml_node node_;
    const std::string where_;
    const std::string prefix_;
};

}  // namespace

namespace UpdateFeed {

std::vector<UpdateItem> parse(const std::string& xml) {
    pugi::xml_document document;
    // No DOCTYPE entities are expanded by pugixml; the default parse keeps
    // comments and processing instructions out of the tree.
    const auto result = document.load_buffer(xml.data(), xml.size());
    if (!result) {
        malformed(std::string(result.description()) + " at byte " + std::to_string(result.offset));
    }
    const auto rss = document.document_element();
    if (std::strcmp(rss.name(), "rss") != 0) malformed("the root element is <" + std::string(rss.name()) + ">, not <rss>");
    const auto channel = rss.child("channel");
    if (!channel) malformed("<rss> has no <channel>");
    const auto prefix = prefixOf(rss);
    std::vector<UpdateItem> items;
    std::size_t index = 0;
    for (const auto& node : channel.children("item")) {
        // The index is raised before use, so errors count items from 1.
        items.push_back(ItemReader(node, ++index, prefix).read());
    }
    return items;
}

std::optional<UpdateItem> best(const std::vector<UpdateItem>& items, const std::string& runningVersion,
                               const std::string& systemVersion) {
    const UpdateItem* chosen = nullptr;
    for (const auto& item : items) {
        // With 20 running on system 5.10, item 20 is skipped, item 22 needing 6.0 is skipped too,
        // and item 21 without a minimum is chosen.
        if (UpdateVersion::compare(item.version, runningVersion) <= 0) continue;
        if (item.minimumSystemVersion && UpdateVersion::compare(systemVersion, *item.minimumSystemVersion) < 0) continue;
        // The strict comparison keeps the earlier of two items with equal versions.
        if (!chosen || UpdateVersion::compare(item.version, chosen->version) > 0) chosen = &item;
    }
    if (!chosen) return std::nullopt;
    return *chosen;
}

}  // namespace UpdateFeed
