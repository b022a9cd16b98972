#pragma once
// UpdateError: why an update cycle ended without an installation. Every error
// of the update mechanism carries its own domain and a code; "no update
// found" (code 1001) is an ordinary outcome that observers usually ignore.
// The description is one line for a person: what failed and where. What it
// quotes from outside (a URL a server sent, an entry's name) may hold any
// bytes, so the whole description is made printable here, once for the log
// line and the dialog alike; what quotes such a text cuts it where it
// quotes it (UpdateText::printable), and the whole line is cut after
// UpdateText::kLineCharacters all the same.

#include <stdexcept>
#include <string>

#include "application/updates/UpdateText.h"

class UpdateError : public std::runtime_error {
public:
    static constexpr const char* kDomain = "app.qoval.vantrel.updates";

    enum class Code {
        noUpdateFound = 1001,
        /// The feed URL, the running version or the public key is missing or unusable.
        configuration = 2001,
        /// A URL the mechanism will not use: not https, and not plain http on this machine.
        insecureURL = 2002,
        /// The transfer failed: no connection, an HTTP error status, too many redirects.
        network = 2003,
        /// The feed or the archive is larger than allowed or announced.
        tooLarge = 2004,
        /// The archive ended before the announced length.
        truncated = 2005,
        feedMalformed = 2006,
        signatureMissing = 2007,
        signatureInvalid = 2008,
        /// The archive cannot be read or holds entries that are refused.
        archiveRefused = 2009,
        /// Staging or swapping the program's folder failed.
        installFailed = 2010,
        /// The updater was stopped (the program quits) during a transfer.
        cancelled = 2011,
        /// What the updater does not expect: memory ran out, or a failure
        /// the standard library reports in its own words.
        unexpected = 2012,
        /// The system's package manager installed the program and brings
        /// its updates; the updater leaves it alone.
        packageManager = 2013,
        /// Installed under a prefix, not in a folder of its own: a newer
        /// release is told, with how to install it, and not offered.
        installedUnderPrefix = 2014,
    };

    UpdateError(Code code, const std::string& description)
        : std::runtime_error(UpdateText::printable(description, UpdateText::kLineCharacters)), code_(code) {}

    const char* domain() const noexcept { return kDomain; }
    Code code() const noexcept { return code_; }
    std::string localizedDescription() const { return what(); }

private:
    Code code_;
};
