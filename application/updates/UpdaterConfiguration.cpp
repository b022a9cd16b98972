/*
 * Fills the updater's configuration from the main bundle's metadata and the running system;
 * members it does not set, such as the limits and the check interval, keep the defaults of the
 * struct.
 */
#include "application/updates/UpdaterConfiguration.h"

#include "application/updates/Relaunch.h"
#include "application/updates/UpdateVersion.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Installation.h"

namespace {

// A missing key and a value that is not a string both give nothing, so either makes runningVersion
// fall back to the short version.
std::optional<std::string> text(const char* key) {
    const auto* value = Bundle::main().object(key);
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
}

}  // namespace

UpdaterConfiguration UpdaterConfiguration::fromMainBundle() {
    UpdaterConfiguration configuration;
    configuration.feedURL = text(kFeedURLKey);
    configuration.publicKey = text(kPublicKeyKey);
    configuration.runningVersion = text("CFBundleVersion");
    if (!configuration.runningVersion) configuration.runningVersion = text("CFBundleShortVersionString");
    configuration.systemVersion = UpdateVersion::system();
    configuration.executable = Bundle::main().executablePath().value_or("");
    configuration.installation = Installation::running();
    configuration.relaunch = Relaunch::replaceProcess;
    return configuration;
}
