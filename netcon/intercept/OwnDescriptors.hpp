// The library's own descriptors: the RPC connections and the numbers it
// holds open for its sockets. Programs close every descriptor they did not
// open themselves (a daemon's close loop, close_range before exec); had
// that taken the library's, the sockets they serve would break and their
// numbers would come back to the program while the library still used
// them. To the program they are not open: close() of one fails with EBADF,
// so does dup2() onto one, and close_range() closes everything around them.
//
// Every function is async-signal-safe: one atomic bit per descriptor.
#ifndef KV_NETCON_INTERCEPT_OWNDESCRIPTORS_HPP
#define KV_NETCON_INTERCEPT_OWNDESCRIPTORS_HPP

namespace kvi {

// After the library opened fd (a negative fd is ignored).
void markOwn(int fd);
// Before the library closes fd.
void unmarkOwn(int fd);
bool isOwn(int fd);

// close_range over [first, last] sparing the library's own descriptors;
// the C library's result (0, or -1 with its errno).
int closeRangeSparing(int (*closeRange)(unsigned, unsigned, int), unsigned first, unsigned last, int flags);

}  // namespace kvi

#endif
