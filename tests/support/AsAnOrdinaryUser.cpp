#include "tests/support/AsAnOrdinaryUser.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

namespace {

// The capabilities that let root past file permissions: reading, writing
// and searching anything, and changing the mode of files it does not own.
constexpr std::uint32_t kOverrides =
    (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

// The calling thread's capabilities (capset() changes no other thread's).
bool capabilities(__user_cap_data_struct (&data)[2], bool set) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}

}  // namespace

AsAnOrdinaryUser::AsAnOrdinaryUser() {
    __user_cap_data_struct data[2] = {};
    if (!capabilities(data, false)) throw std::runtime_error("the capabilities cannot be read");
    saved_[0] = data[0].effective;
    saved_[1] = data[1].effective;
    data[0].effective &= ~kOverrides;
    if (!capabilities(data, true)) throw std::runtime_error("the capabilities cannot be given up");
}

AsAnOrdinaryUser::~AsAnOrdinaryUser() {
    __user_cap_data_struct data[2] = {};
    if (!capabilities(data, false)) return;
    data[0].effective = saved_[0];
    data[1].effective = saved_[1];
    capabilities(data, true);
}
