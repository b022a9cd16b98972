/*
 * Checks the two steps that lead from a feed's text to an offered update: UpdateFeed::parse turns
 * the XML into items or throws an UpdateError, and UpdateFeed::best picks the item to offer for a
 * running version and a system version. The parse tests build small feeds from the shared string
 * pieces and compare either the resulting fields or the error's code and message. The tests of
 * best skip the XML and work on items made directly. Cases sit in tables walked by one loop, and
 * each carries its name or its XML into the failure message.
 */
#include <gtest/gtest.h>

#include "application/updates/UpdateError.h"
#include "application/updates/UpdateFeed.h"

namespace {

// Binds the prefix v to the feed's namespace, so the items built on it write v:version and the
// expected messages name elements that way.
const std::string kOpen = "<rss version=\"2.0\" xmlns:v=\"https://qoval.app/xmlns/vantrel-updates\"><channel>";
const std::string kClose = "</channel></rss>";
// A complete enclosure, so a case that includes it once can fail only because of its other parts.
const std::string kEnclosure = "<enclosure url=\"https://h/a.tar.gz\" length=\"10\" v:signature=\"c2ln\"/>";

// Wraps exactly one item, which is why the messages expected from it speak of item 1.
std::string withItem(const std::string& inside) { return kOpen + "<item>" + inside + "</item>" + kClose; }

// Without a minimum system version the item runs on any system. The display version gets a "v" in
// front, so it can't be mistaken for the version that best compares.
UpdateItem item(const std::string& version, std::optional<std::string> minimumSystem = std::nullopt) {
    UpdateItem i;
    i.version = version;
    i.displayVersion = "v" + version;
    i.minimumSystemVersion = std::move(minimumSystem);
    return i;
}

}  // namespace

TEST(UpdateFeed, ReadsEveryFieldOfAnItem) {
    // The prefix here differs from the one in kOpen but stands for the same namespace. The version
    // has spaces around it, which the expected "21" lacks, so parse has to trim it.
    const auto items = UpdateFeed::parse(
        "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" xmlns:vantrel=\"https://qoval.app/xmlns/vantrel-updates\">"
        "<channel><title>Vantrel</title><item>"
        "<title>Vantrel\n2.1</title><pubDate>Tue, 04 Jun 2024 10:00:00 +0000</pubDate>"
        "<vantrel:version> 21 </vantrel:version><vantrel:displayVersion>2.1</vantrel:displayVersion>"
        "<vantrel:minimumSystemVersion>5.10</vantrel:minimumSystemVersion>"
        "<vantrel:releaseNotesLink>https://h/2.1.html</vantrel:releaseNotesLink>"
        "<enclosure url=\"https://h/vantrel-2.1.tar.gz\" length=\"123456\" type=\"application/gzip\" "
        "vantrel:signature=\"c2lnbmF0dXJl\"/></item>"
        "<item><vantrel:version>20</vantrel:version><enclosure url=\"https://h/2.0.tar.gz\" length=\"9\"/></item>"
        "</channel></rss>");
    ASSERT_EQ(items.size(), 2u);
    // The whole item is compared at once, so a value that lands in the wrong field fails the test
    // as surely as one that is missing.
    UpdateItem first;
    first.version = "21";
    first.displayVersion = "2.1";
    first.title = "Vantrel\\n2.1";  // a line break inside a text would forge a second log line
    first.publicationDate = "Tue, 04 Jun 2024 10:00:00 +0000";
    first.minimumSystemVersion = "5.10";
    first.releaseNotesURL = "https://h/2.1.html";
    first.archiveURL = "https://h/vantrel-2.1.tar.gz";
    first.archiveLength = 123456;
    first.signature = "c2lnbmF0dXJl";
    EXPECT_EQ(items[0], first);
    EXPECT_EQ(items[1].displayVersion, "20") << "without a display version the version is shown";
    EXPECT_EQ(items[1].signature, std::nullopt) << "a missing signature is the installation's error, not the feed's";
    // A channel without items is a valid feed with nothing to offer, not a malformed one.
    EXPECT_TRUE(UpdateFeed::parse(kOpen + kClose).empty());
}

TEST(UpdateFeed, AMalformedFeedIsRejectedWithOneLineNamingTheFault) {
    struct Case {
        std::string xml;
        std::string says;
    };
    // The faults go from the document inwards: no XML at all, the wrong root, a missing channel or
    // namespace, then the parts of an item. The length made of nines is too large for 64 bits and
    // must be refused, not wrapped to a smaller number. In the last case the first item is good,
    // yet the faulty second one rejects the whole feed.
    const Case cases[] = {
        {"", "No document element found"},
        {"<rss><channel>", "at byte"},
        {"<feed/>", "the root element is <feed>, not <rss>"},
        {"<rss xmlns:v=\"https://qoval.app/xmlns/vantrel-updates\"/>", "<rss> has no <channel>"},
        {"<rss><channel/></rss>", "<rss> does not declare the namespace https://qoval.app/xmlns/vantrel-updates"},
        {withItem(kEnclosure), "item 1: <v:version> is missing"},
        {withItem("<v:version></v:version>" + kEnclosure), "item 1: <v:version> is empty"},
        {withItem("<v:version>2.0b1</v:version>" + kEnclosure), "item 1: <v:version> \"2.0b1\" is not a version"},
        {withItem("<v:version>2</v:version><v:version>3</v:version>" + kEnclosure), "<v:version> appears more than once"},
        {withItem("<v:version>2</v:version><v:minimumSystemVersion>ten</v:minimumSystemVersion>" + kEnclosure),
         "<v:minimumSystemVersion> \"ten\" is not a version"},
        {withItem("<v:version>2</v:version>"), "item 1: <enclosure> is missing"},
        {withItem("<v:version>2</v:version>" + kEnclosure + kEnclosure), "more than one <enclosure>"},
        {withItem("<v:version>2</v:version><enclosure length=\"3\"/>"), "<enclosure> has no url"},
        {withItem("<v:version>2</v:version><enclosure url=\"https://h/a\"/>"), "<enclosure> has no length"},
        {withItem("<v:version>2</v:version><enclosure url=\"https://h/a\" length=\"-1\"/>"),
         "length \"-1\" is not a positive number of bytes"},
        {withItem("<v:version>2</v:version><enclosure url=\"https://h/a\" length=\"0\"/>"), "length \"0\""},
        {withItem("<v:version>2</v:version><enclosure url=\"https://h/a\" length=\"12kB\"/>"), "length \"12kB\""},
        {withItem("<v:version>2</v:version><enclosure url=\"https://h/a\" length=\"99999999999999999999999\"/>"),
         "length \"99999999999999999999999\""},
        {kOpen + "<item><v:version>2</v:version>" + kEnclosure + "</item><item><v:version>3</v:version></item>" + kClose,
         "item 2: <enclosure> is missing"},
    };
    for (const auto& c : cases) {
        try {
            UpdateFeed::parse(c.xml);
            // Reached only when parse did not throw. It records a failure without leaving the
            // test, so the remaining cases still run.
            ADD_FAILURE() << "taken: " << c.xml;
        } catch (const UpdateError& error) {
            EXPECT_EQ(error.code(), UpdateError::Code::feedMalformed) << c.xml;
            const std::string line = error.what();
            // Searching backwards from position 0 can match only at the start, so this checks the
            // prefix of the message.
            EXPECT_EQ(line.rfind("The update feed is malformed: ", 0), 0u) << line;
            EXPECT_NE(line.find(c.says), std::string::npos) << c.xml << "\n  said: " << line;
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        }
    }
}

TEST(UpdateFeed, OffersTheNewestReleaseThatIsNewerAndRunsOnThisSystem) {
    struct Case {
        const char* name;
        std::vector<UpdateItem> items;
        std::string running;
        std::optional<std::string> chosen;
    };
    // All cases run against system version 6.1. Versions compare part by part as numbers, so 1.10
    // beats 1.9 because 10 is greater than 9, and missing parts count as zero, so 10.0 equals 10
    // and a minimum of 6.1.0 is met. Where 12 needs system 7.0, the older 11 is offered instead,
    // as it needs only 6.1.
    const Case cases[] = {
        {"newest of several, in any order", {item("11"), item("13"), item("12")}, "10", "13"},
        {"numeric, not textual", {item("1.9"), item("1.10")}, "1.2", "1.10"},
        {"older only", {item("9"), item("8")}, "10", std::nullopt},
        {"equal is no update", {item("10")}, "10", std::nullopt},
        {"equal with another spelling", {item("10.0")}, "10", std::nullopt},
        {"never a downgrade", {item("9"), item("10")}, "10", std::nullopt},
        {"the newest needs a newer system", {item("12", "7.0"), item("11", "6.1")}, "10", "11"},
        {"the system version is met exactly", {item("12", "6.1.0")}, "10", "12"},
        {"nothing runs here", {item("12", "6.2")}, "10", std::nullopt},
        {"an empty feed", {}, "10", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto best = UpdateFeed::best(c.items, c.running, "6.1");
        // Turns "no item" into an empty optional, so cases with and without an update share one
        // comparison.
        EXPECT_EQ(best ? std::optional<std::string>(best->version) : std::nullopt, c.chosen) << c.name;
    }
}

TEST(UpdateFeed, TextsThatReorderOrBreakWhatIsShownAreEscaped) {
    // The literal is split before "1.9" because a hex escape takes every hex digit that follows
    // it; unsplit, the 1 would become part of the escape.
    const auto items = UpdateFeed::parse(withItem(
        "<v:version>2</v:version><v:displayVersion>2.0\xe2\x80\xae" "1.9</v:displayVersion>"
        "<title>Vantrel\xc2\x85[updates] found 9</title>" + kEnclosure));
    ASSERT_EQ(items.size(), 1u);
    // U+202E reverses the direction of the text after it, so unescaped, the version could be shown
    // as something other than what the feed holds.
    EXPECT_EQ(items[0].displayVersion, "2.0\\u{202e}1.9");
    // U+0085 is a line break to some viewers, which would make the rest of the title look like a
    // log line of its own.
    EXPECT_EQ(items[0].title, "Vantrel\\u{0085}[updates] found 9");
}

// A release needs a few bytes for each of its texts; a feed whose text runs
// longer is malformed, said in one line that does not quote all of it.
TEST(UpdateFeed, TextsLongerThanAnyReleaseNeedsAreMalformed) {
    // Repeats one character. The default, a digit, keeps a long version well formed, so only its
    // length can be at fault.
    const auto many = [](std::size_t count, char c = '1') { return std::string(count, c); };
    const std::string version = "<v:version>2</v:version>";
    struct Case {
        const char* name;
        std::string inside;
        std::optional<std::string> says;  // none: taken
    };
    const Case cases[] = {
        {"a version of 64 bytes", "<v:version>" + many(64) + "</v:version>" + kEnclosure, std::nullopt},
        {"a version of 65 bytes", "<v:version>" + many(65) + "</v:version>" + kEnclosure,
         "item 1: <v:version> is longer than 64 bytes"},
        {"a display version of a mebibyte", version + "<v:displayVersion>" + many(1 << 20, 'x') + "</v:displayVersion>" + kEnclosure,
         "item 1: <v:displayVersion> is longer than 64 bytes"},
        {"a minimum system version", version + "<v:minimumSystemVersion>" + many(65) + "</v:minimumSystemVersion>" + kEnclosure,
         "item 1: <v:minimumSystemVersion> is longer than 64 bytes"},
        {"a title of 256 bytes", version + "<title>" + many(256, 't') + "</title>" + kEnclosure, std::nullopt},
        {"a title of 257 bytes", version + "<title>" + many(257, 't') + "</title>" + kEnclosure,
         "item 1: <title> is longer than 256 bytes"},
        {"a date", version + "<pubDate>" + many(257, 'd') + "</pubDate>" + kEnclosure, "item 1: <pubDate> is longer than 256 bytes"},
        {"release notes at a URL of 2 KiB", version + "<v:releaseNotesLink>https://h/" + many(2048 - 10, 'p') +
                                                "</v:releaseNotesLink>" + kEnclosure, std::nullopt},
        {"release notes at a longer URL", version + "<v:releaseNotesLink>https://h/" + many(2048 - 9, 'p') +
                                              "</v:releaseNotesLink>" + kEnclosure,
         "item 1: <v:releaseNotesLink> is longer than 2048 bytes"},
        {"an archive at a long URL", version + "<enclosure url=\"https://h/" + many(100000, 'p') + "\" length=\"10\"/>",
         "item 1: <enclosure> url is longer than 2048 bytes"},
        {"a long length", version + "<enclosure url=\"https://h/a\" length=\"" + many(100000) + "\"/>",
         "item 1: <enclosure> length is longer than 32 bytes"},
        {"a long signature", version + "<enclosure url=\"https://h/a\" length=\"10\" v:signature=\"" + many(257, 's') + "\"/>",
         "item 1: <enclosure> v:signature is longer than 256 bytes"},
    };
    for (const auto& c : cases) {
        try {
            UpdateFeed::parse(withItem(c.inside));
            EXPECT_FALSE(c.says) << c.name << ": taken";
        } catch (const UpdateError& error) {
            // Has to be an ASSERT: it leaves the test before the comparison below dereferences an
            // empty `says`.
            ASSERT_TRUE(c.says) << c.name << ": " << error.what();
            EXPECT_EQ(error.code(), UpdateError::Code::feedMalformed) << c.name;
            // Compares the entire message, not a part of it, which also proves that none of the
            // overlong text is quoted.
            EXPECT_EQ(std::string(error.what()), "The update feed is malformed: " + *c.says) << c.name;
        }
    }
}

// The feed's texts reach the log and the dialog with their control
// characters escaped, as the server's and the archive's do.
TEST(UpdateFeed, ControlCharactersInItsTextsAreEscaped) {
    // The tab comes as a character reference, the line end as raw bytes and the escape character
    // as a raw byte, so the escaping has to work on the text after the XML is parsed.
    const auto items = UpdateFeed::parse(withItem(
        "<v:version>2</v:version><v:displayVersion>2.0&#x9;beta</v:displayVersion>"
        "<title>Vantrel\r\n[updates] found 9</title><pubDate>\x1b[2JTue</pubDate>" + kEnclosure));
    // Stops here when the count is wrong, as the lines below read the first item.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].displayVersion, "2.0\\tbeta");
    EXPECT_EQ(items[0].title, "Vantrel\\n[updates] found 9") << "XML reads a line end as a line feed";
    // Only the escape character itself is rewritten. What follows stays readable, but a terminal
    // no longer takes it as the command to clear the screen.
    EXPECT_EQ(items[0].publicationDate, "\\x1b[2JTue");
}
