#ifndef KV_CORE_RANDOMSOURCE_HPP
#define KV_CORE_RANDOMSOURCE_HPP

namespace kv {

// Where a component draws its random bytes. The product always uses
// kernel(); a simulator hands each engine a seeded source of its own so a
// whole run repeats from its seed. Whoever passes a source keeps it alive
// for as long as the receiver may draw from it.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills all `length` bytes. The kernel source may be used from any
    // thread; another source must be safe for every thread that draws.
    virtual void fill(void* buffer, unsigned length) = 0;
    // Utils::getSecureRandom behind this interface; lives to the end of
    // the process.
    static RandomSource& kernel();
};

}  // namespace kv

#endif
