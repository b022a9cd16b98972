#pragma once
// The privacy store's interface: two functions that the program loads at run
// time from the store's shared library. On this platform the library is the
// simulated privacy store (platform/sim/privacy), found beside the program's
// executable unless VANTREL_PRIVACY_STORE names another file.
//
// The store may answer a request on any thread; the program hands the answer
// to the main queue itself.

#include <string>

#include "platform/hal/CFType.h"

/// 0: granted, 1: denied, anything else: not determined.
using TCCAccessPreflightFunction = int (*)(CFStringRef service, CFDictionaryRef options);
using TCCAccessRequestCompletion = void (*)(void* context, bool granted);
/// Calls `completion` exactly once with `context` and the answer.
using TCCAccessRequestFunction = void (*)(CFStringRef service, CFDictionaryRef options,
                                          TCCAccessRequestCompletion completion, void* context);

namespace PrivacyStore {

constexpr const char* kLibraryName = "libvantrel-privacy-store.so";
constexpr const char* kPreflightSymbol = "TCCAccessPreflight";
constexpr const char* kRequestSymbol = "TCCAccessRequest";

/// Where the store's library is expected.
std::string libraryPath();

}  // namespace PrivacyStore
