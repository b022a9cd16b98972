#include "platform/foundation/Workspace.h"

#include <algorithm>
#include <cctype>

Workspace& Workspace::shared() {
    static Workspace workspace;
    return workspace;
}

bool Workspace::isURL(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    const auto isAlpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    if (!isAlpha(text[0])) return false;
    const bool schemeOK = std::all_of(text.begin(), text.begin() + static_cast<long>(colon), [&](char c) {
        return isAlpha(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    const bool restOK = std::none_of(text.begin() + static_cast<long>(colon) + 1, text.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c));
    });
    return schemeOK && restOK;
}

bool Workspace::open(const std::string& url) {
    if (!isURL(url)) return false;
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return true;
}

std::vector<std::string> Workspace::openedURLs() const {
    std::lock_guard lock(mutex_);
    return opened_;
}
