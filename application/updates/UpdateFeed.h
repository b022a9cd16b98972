#pragma once
// UpdateFeed: reads the update feed and picks the release to offer.
//
// The feed is RSS 2.0 with elements of the namespace kNamespace (any prefix
// bound to it on the <rss> element; "vantrel" below):
//
//   <rss version="2.0" xmlns:vantrel="https://qoval.app/xmlns/vantrel-updates">
//     <channel>
//       <item>
//         <title>Vantrel 2.1</title>
//         <pubDate>Tue, 04 Jun 2024 10:00:00 +0000</pubDate>
//         <vantrel:version>21</vantrel:version>
//         <vantrel:displayVersion>2.1</vantrel:displayVersion>
//         <vantrel:minimumSystemVersion>5.10</vantrel:minimumSystemVersion>
//         <vantrel:releaseNotesLink>https://…/2.1.html</vantrel:releaseNotesLink>
//         <enclosure url="https://…/vantrel-2.1.tar.gz" length="123456"
//                    type="application/gzip" vantrel:signature="BASE64"/>
//       </item>
//     </channel>
//   </rss>
//
// An item needs a version and exactly one enclosure with a URL and a length;
// the signature is checked only when the archive is installed, so a missing
// one is that step's error. Anything else malformed rejects the whole feed
// with one line naming the item and what is wrong with it. Any thread.

#include <optional>
#include <string>
#include <vector>

#include "application/updates/UpdateItem.h"

namespace UpdateFeed {

inline constexpr const char* kNamespace = "https://qoval.app/xmlns/vantrel-updates";

/// The feed's items in their order; throws UpdateError (feedMalformed).
std::vector<UpdateItem> parse(const std::string& xml);

/// The newest item that is newer than `runningVersion` and whose minimum
/// system version `systemVersion` meets; nothing when there is none (an
/// older or equal version is never offered).
std::optional<UpdateItem> best(const std::vector<UpdateItem>& items, const std::string& runningVersion,
                               const std::string& systemVersion);

}  // namespace UpdateFeed
