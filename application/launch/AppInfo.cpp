/*
 * Looks a key up in the main bundle, giving nullopt for absent and non-text values alike.
 */
#include "application/launch/AppInfo.h"

#include "platform/foundation/Bundle.h"

namespace AppInfo {

std::optional<std::string> string(const std::string& key) {
    const auto* value = Bundle::main().object(key);
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
}

}  // namespace AppInfo
