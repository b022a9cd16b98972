#pragma once
// The program's entry point, shared by the executable's main() and the tests
// that exercise it in-process.

#include <string>
#include <vector>

namespace Launch {

constexpr const char* kPermissionProbeArgument = "--check-audio-capture-permission";

/// Runs the program with `arguments` (without the executable path) and
/// returns the exit status.
int main(const std::vector<std::string>& arguments);

/// The folder that holds the instance lock: "Vantrel" in Application Support.
std::string lockDirectory();

/// "[launch] Vantrel <short version> (<build>)", with "dev" and "0" for
/// metadata that is missing.
std::string versionLine();

}  // namespace Launch
