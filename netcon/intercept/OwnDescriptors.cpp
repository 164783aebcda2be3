#include "netcon/intercept/OwnDescriptors.hpp"

#include "netcon/intercept/DescriptorBits.hpp"

namespace kvi {

namespace {

// Marked when the library opens a descriptor, unmarked before it closes it.
DescriptorBits own;

}  // namespace

void markOwn(int fd) { own.mark(fd); }

void unmarkOwn(int fd) { own.unmark(fd); }

bool isOwn(int fd) { return own.test(fd); }

int closeRangeSparing(int (*closeRange)(unsigned, unsigned, int), unsigned first, unsigned last, int flags) {
    const int top = own.highest();
    if (first > last) return closeRange(first, last, flags);  // the kernel's EINVAL
    unsigned from = first;
    if (top >= 0 && first <= static_cast<unsigned>(top)) {
        const unsigned end = last < static_cast<unsigned>(top) ? last : static_cast<unsigned>(top);
        for (unsigned fd = first; fd <= end; ++fd) {
            if (!isOwn(static_cast<int>(fd))) continue;
            if (fd > from && closeRange(from, fd - 1, flags) < 0) return -1;
            from = fd + 1;
        }
    }
    if (from > last) return 0;  // the range ended on one of ours
    return closeRange(from, last, flags);
}

}  // namespace kvi
