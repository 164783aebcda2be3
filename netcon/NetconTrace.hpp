#ifndef KV_NETCON_NETCONTRACE_HPP
#define KV_NETCON_NETCONTRACE_HPP

namespace kv {

// Levelled diagnostics of the ports: 0 errors, 1 notices, 2 and 3 traces.
// Messages at or below the current level go to stderr, flushed at once; the
// caller's errno is preserved. The level starts at 1 (errors and notices),
// since per-call traces at stream rates would swamp the log; the variable
// KV_NETCON_TRACE (0..3) read at the first message overrides it.
void netconTrace(int level, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));

void setNetconTraceLevel(int level) noexcept;

}  // namespace kv

#endif
