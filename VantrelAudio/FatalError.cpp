/*
 * Logs before aborting, because std::abort runs no destructors or exit handlers that could report
 * the message later.
 */
#include "VantrelAudio/FatalError.h"

#include <cstdlib>
#include <string>

#include "platform/foundation/SystemLog.h"

void fatalError(const char* message, const char* file, int line) noexcept {
    SystemLog::log(std::string("Fatal error: ") + message + ": file " + file + ", line " +
                   std::to_string(line));
    std::abort();
}
