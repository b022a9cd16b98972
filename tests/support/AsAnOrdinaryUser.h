#pragma once
// Tests run as root meet no file permissions; this makes one thread meet
// them as a user does.

#include <cstdint>

/// While it exists, this thread is held to file permissions as a user
/// other than root is: it gives up (in its effective set only) the
/// capabilities that override them. Tests run as root show with it what
/// the program meets as a user. Without those capabilities, nothing changes.
class AsAnOrdinaryUser {
public:
    AsAnOrdinaryUser();
    ~AsAnOrdinaryUser();
    AsAnOrdinaryUser(const AsAnOrdinaryUser&) = delete;
    AsAnOrdinaryUser& operator=(const AsAnOrdinaryUser&) = delete;

private:
    std::uint32_t saved_[2] = {};
};
