#pragma once
// The program's only fatal errors: the two real-time cells that cannot be
// allocated. Logs "Fatal error: <message>: file <file>, line <line>" and aborts.

[[noreturn]] void fatalError(const char* message, const char* file, int line) noexcept;
