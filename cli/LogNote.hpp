#ifndef KV_CLI_LOG_NOTE_HPP
#define KV_CLI_LOG_NOTE_HPP

#include <cstdarg>
#include <cstdio>

namespace kv {

// One line of a front end's log: the prefix, the formatted text, a newline,
// flushed at once so that a watcher sees it as it happens. Nothing without a
// log.
void writeNote(FILE* log, const char* prefix, const char* format, std::va_list args);

}  // namespace kv

#endif
