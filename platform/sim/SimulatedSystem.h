#pragma once
// The simulated Mac's process table: which process is responsible for which
// (a browser for its renderer helpers and shared web-content processes).
//
// The system function the program looks up at run time,
// responsibility_get_pid_responsible_for_pid, is exported by every
// executable that links the simulated Mac and answers from this table, so
// the program's real lookup path runs.

#include <sys/types.h>

namespace sim::SimulatedSystem {

void setResponsible(pid_t process, pid_t responsible);
void forget(pid_t process);
/// Forgets the table and the count of questions.
void reset();
/// How often the system function was asked since the last reset.
long questionsForTesting();

}  // namespace sim::SimulatedSystem
