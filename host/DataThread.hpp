#ifndef KV_HOST_DATATHREAD_HPP
#define KV_HOST_DATATHREAD_HPP

namespace kv {

// Set-up for a thread of the data path, called first on it: the name it
// shows in the process's thread list, and every signal blocked. Signals are
// the other threads' business; here they would only cut a batch's system
// calls short.
void enterDataThread(const char* name);

}  // namespace kv

#endif
