#include "platform/sim/privacy/PrivacyStoreState.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/foundation/Notify.h"
#include "platform/foundation/Paths.h"

namespace sim::privacy {

std::filesystem::path statePath() {
    return Paths::state() / "vantrel-sim" / "privacy-store.json";
}

State read() {
    State state;
    std::ifstream in(statePath());
    if (!in) return state;
    const auto root = nlohmann::json::parse(in, nullptr, false);
    if (!root.is_object()) return state;
    if (const auto it = root.find("audioCapture"); it != root.end() && it->is_string()) {
        state.audioCapture = it->get<std::string>();
    }
    if (const auto it = root.find("answerToRequest"); it != root.end() && it->is_string()) {
        state.grantOnRequest = it->get<std::string>() != "deny";
    }
    if (const auto it = root.find("preflightResult"); it != root.end() && it->is_number_integer()) {
        state.preflightResult = it->get<int>();
    }
    return state;
}

bool write(const State& state) {
    nlohmann::json root{{"audioCapture", state.audioCapture},
                        {"answerToRequest", state.grantOnRequest ? "grant" : "deny"}};
    if (state.preflightResult) root["preflightResult"] = *state.preflightResult;
    const auto path = statePath();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    auto temp = path;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        if (!(out << root.dump(2) << '\n')) return false;
    }
    std::filesystem::rename(temp, path, ec);
    if (ec) return false;
    // Everyone following the permission hears that it may have changed.
    notify_post(kChangeNotification);
    return true;
}

}  // namespace sim::privacy
