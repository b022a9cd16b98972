#include "platform/sim/SimulatedSystem.h"

#include <map>
#include <mutex>

namespace sim::SimulatedSystem {

namespace {

struct Table {
    std::mutex mutex;
    std::map<pid_t, pid_t> responsible;
    long questions = 0;
};

Table& table() {
    static Table t;
    return t;
}

}  // namespace

void setResponsible(pid_t process, pid_t responsible) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    t.responsible[process] = responsible;
}

void forget(pid_t process) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    t.responsible.erase(process);
}

void reset() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    t.responsible.clear();
    t.questions = 0;
}

long questionsForTesting() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return t.questions;
}

}  // namespace sim::SimulatedSystem

// A process is responsible for itself unless the table names another; an
// unknown or invalid process id has no responsible process (-1).
extern "C" __attribute__((visibility("default"))) pid_t responsibility_get_pid_responsible_for_pid(pid_t pid) {
    auto& t = sim::SimulatedSystem::table();
    std::lock_guard lock(t.mutex);
    ++t.questions;
    if (pid < 1) return -1;
    const auto it = t.responsible.find(pid);
    return it == t.responsible.end() ? pid : it->second;
}
