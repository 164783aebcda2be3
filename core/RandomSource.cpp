#include "core/RandomSource.hpp"

#include "core/Utils.hpp"

namespace kv {

namespace {

class KernelRandomSource : public RandomSource {
public:
    void fill(void* buffer, unsigned length) override { Utils::getSecureRandom(buffer, length); }
};

}  // namespace

RandomSource& RandomSource::kernel() {
    // Never destroyed: threads still running during static destruction at
    // exit may draw.
    static KernelRandomSource* source = new KernelRandomSource();
    return *source;
}

}  // namespace kv
