#pragma once
// HeadlessUserDriver: the update dialog of a program that runs without its
// interface (headless, or a build without one). It says in one log line
// that an update is there and never answers, so the update stays offered
// until the next check. Main thread only.

#include "application/updates/UserDriver.h"

class HeadlessUserDriver final : public UserDriver {
public:
    void showUpdateFound(const UpdateItem& item, const UpdateState& state,
                         std::function<void(UserUpdateChoice)> reply) override;
};
