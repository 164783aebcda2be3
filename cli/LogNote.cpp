/*
 * Formats one log note through successive stdio calls, consuming the caller's argument list.
 */
#include "cli/LogNote.hpp"

namespace kv {

void writeNote(FILE* log, const char* prefix, const char* format, std::va_list args) {
    if (!log) return;
    std::fputs(prefix, log);
    std::vfprintf(log, format, args);
    std::fputc('\n', log);
    std::fflush(log);
}

}  // namespace kv
