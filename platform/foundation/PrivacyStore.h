#pragma once
// The privacy store's interface: two functions that the program loads at run
// time from the store's shared library. On this platform the library is the
// simulated privacy store (platform/sim/privacy), found in the program's
// library folder (Installation: beside the executable, or <prefix>/lib/vantrel
// when installed) unless VANTREL_PRIVACY_STORE names another file.
//
// The library is a separate world: only C strings, integers and callbacks
// cross into it, never the program's own types. The store may answer a
// request on any thread; the program hands the answer to the main queue
// itself.

#include <string>

extern "C" {

/// 0: granted, 1: denied, anything else: not determined. The store knows no
/// options; the program passes none (null).
using TCCAccessPreflightFunction = int (*)(const char* service, const char* options);
/// `granted` is 1 when the permission was given, else 0.
using TCCAccessRequestCompletion = void (*)(void* context, int granted);
/// Calls `completion` exactly once with `context` and the answer.
using TCCAccessRequestFunction = void (*)(const char* service, const char* options,
                                          TCCAccessRequestCompletion completion, void* context);
}

namespace PrivacyStore {

constexpr const char* kLibraryName = "libvantrel-privacy-store.so";
constexpr const char* kPreflightSymbol = "TCCAccessPreflight";
constexpr const char* kRequestSymbol = "TCCAccessRequest";

/// Where the store's library is expected.
std::string libraryPath();

}  // namespace PrivacyStore
