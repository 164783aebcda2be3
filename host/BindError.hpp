#ifndef KV_HOST_BINDERROR_HPP
#define KV_HOST_BINDERROR_HPP

#include <stdexcept>
#include <string>

namespace kv {

// "cannot bind to port", carrying what was tried and the system's reason,
// so a front end can print the fixed text and, beside it, the detail.
class BindError : public std::runtime_error {
public:
    explicit BindError(std::string detail) : std::runtime_error("cannot bind to port"), detail_(std::move(detail)) {}
    const std::string& detail() const noexcept { return detail_; }

private:
    std::string detail_;
};

}  // namespace kv

#endif
