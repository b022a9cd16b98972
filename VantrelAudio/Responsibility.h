#pragma once
// Responsibility: which process the system holds responsible for another
// (a browser for its helpers). The system function is looked up once, by
// name, in the running process; without it every answer is "none" and
// ownership rests on bundle identifiers alone. Any thread.

#include <sys/types.h>

#include <optional>
#include <string>

namespace Responsibility {

bool isAvailable();
/// Nothing for ids below 1 (without asking) or when there is no answer.
std::optional<pid_t> responsiblePID(pid_t pid);
/// The bundle identifier of the running application responsible for `pid`.
std::optional<std::string> responsibleBundleID(pid_t pid);

}  // namespace Responsibility
