/*
 * Turns the privacy store's JSON file into a State and back. read() chains the steps: readText()
 * fetches the bytes, parse() checks them field by field, and the outcome is either a state or a
 * problem worded for a log line. write() goes the other way through a temporary file. Nothing is
 * cached or locked here, so a caller that reads, changes and writes works on the contents as they
 * were at its read.
 */
#include "platform/sim/privacy/PrivacyStoreState.h"

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/foundation/FileContents.h"
#include "platform/foundation/Paths.h"

namespace sim::privacy {

namespace {

// The state is a few short fields; anything much larger is not ours.
constexpr std::size_t kMaxStateFileBytes = 64 * 1024;

// What the JSON library says about a parse error, without its own tag
// ("[json.exception.parse_error.101] ").
std::string withoutTag(const char* message) {
    const std::string text(message);
    const auto end = text.find("] ");
    return end == std::string::npos ? text : text.substr(end + 2);
}

}  // namespace

std::filesystem::path statePath() {
    return Paths::state() / "vantrel-sim" / "privacy-store.json";
}

std::optional<std::string> readText(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    try {
        // Only a regular file of sane size is read at all, and without
        // waiting: a named pipe in the file's place would otherwise hold up
        // every permission check until someone wrote to it.
        return FileContents::read(path, {.limit = kMaxStateFileBytes, .regularFileOnly = true});
    } catch (const FileContents::Error& e) {
        // A missing file leaves error clear, which is how read() tells a fresh system from a file
        // it must report as unreadable.
        if (e.cause() != FileContents::Error::Cause::missing) error = e.code();
        return std::nullopt;
    }
}

// Fields are gathered in a local State that reaches the reading only at the end, so a problem in a
// later field leaves the defaults, not a half-filled state. Absent keys keep their defaults and
// unknown ones are ignored: {"audioCapture": "denied"} gives denied with grantOnRequest still
// true. Empty text is a problem, since it is not JSON.
Reading parse(std::string_view text) {
    Reading reading;
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        reading.problem = "not JSON (" + withoutTag(e.what()) + ")";
        return reading;
    }
    if (!root.is_object()) {
        reading.problem = "not a JSON object";
        return reading;
    }
    State state;
    if (const auto it = root.find("audioCapture"); it != root.end()) {
        if (!it->is_string() || (*it != "granted" && *it != "denied" && *it != "undetermined")) {
            reading.problem = R"("audioCapture" is not "granted", "denied" or "undetermined")";
            return reading;
        }
        state.audioCapture = it->get<std::string>();
    }
    if (const auto it = root.find("answerToRequest"); it != root.end()) {
        if (!it->is_string() || (*it != "grant" && *it != "deny")) {
            reading.problem = R"("answerToRequest" is not "grant" or "deny")";
            return reading;
        }
        state.grantOnRequest = *it == "grant";
    }
    if (const auto it = root.find("preflightResult"); it != root.end()) {
        // The range is tested before get<int>(), which would narrow silently: 2147483648 is
        // refused here. So is 1.0, which the library holds as a floating-point number.
        if (!it->is_number_integer() || *it < std::numeric_limits<int>::min() ||
            *it > std::numeric_limits<int>::max()) {
            reading.problem = R"("preflightResult" is not a whole number)";
            return reading;
        }
        state.preflightResult = it->get<int>();
    }
    if (const auto it = root.find("requests"); it != root.end()) {
        if (!it->is_number_integer() || *it < 0 || *it > std::numeric_limits<int>::max()) {
            reading.problem = R"("requests" is not a count)";
            return reading;
        }
        state.requests = it->get<int>();
    }
    reading.state = std::move(state);
    return reading;
}

Reading read() {
    std::error_code error;
    const auto text = readText(statePath(), error);
    if (error) return Reading{State{}, "unreadable (" + error.message() + ")"};
    if (!text) return Reading{};
    return parse(*text);
}

bool write(const State& state) {
    // The file is rebuilt from the State alone, so keys that parse() ignored are gone after a
    // write.
    nlohmann::json root{{"audioCapture", state.audioCapture},
                        {"answerToRequest", state.grantOnRequest ? "grant" : "deny"}};
    if (state.preflightResult) root["preflightResult"] = *state.preflightResult;
    if (state.requests != 0) root["requests"] = state.requests;
    const auto path = statePath();
    std::error_code ec;
    // The result is not looked at: without the folder, opening the temporary file fails and
    // write() returns false below.
    std::filesystem::create_directories(path.parent_path(), ec);
    auto temp = path;
    // Same folder, so the rename stays on one file system and readers find either the old text or
    // the new. StateWatcher matches on the final name and passes over this one.
    temp += ".tmp";
    {
        // The scope closes the stream, flushing its text, before the rename.
        std::ofstream out(temp, std::ios::trunc);
        if (!(out << root.dump(2) << '\n')) return false;
    }
    std::filesystem::rename(temp, path, ec);
    return !ec;
}

}  // namespace sim::privacy
