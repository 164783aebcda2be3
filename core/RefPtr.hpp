#ifndef KV_CORE_REFPTR_HPP
#define KV_CORE_REFPTR_HPP

#include <atomic>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

namespace kv {

template <typename T>
class RefPtr;

// Base of every object shared through RefPtr: carries the object's own
// reference count, changed only by atomic increment and decrement. Copying
// or assigning an object never copies its count (a copy is a new object
// with no holders yet). The destructor is virtual so a RefPtr to a base
// class destroys the whole object.
class RefCounted {
public:
    // Holders right now; for diagnostics and tests, stale as soon as read.
    int32_t refCount() const noexcept { return refCount_.load(std::memory_order_relaxed); }

protected:
    RefCounted() noexcept : refCount_(0) {}
    RefCounted(const RefCounted&) noexcept : refCount_(0) {}
    RefCounted& operator=(const RefCounted&) noexcept { return *this; }
    virtual ~RefCounted() = default;

private:
    template <typename T>
    friend class RefPtr;

    // Guards the object's lifetime. Increments need no ordering (the new
    // holder already reaches the object through an existing reference);
    // the decrement is acq_rel so the holder that destroys the object sees
    // every other holder's writes to it.
    mutable std::atomic<int32_t> refCount_;
};

// Intrusive shared pointer. Copying adds a reference; dropping one destroys
// the object when the count after the decrement is 0 or less. One RefPtr
// variable is not itself thread-safe; distinct RefPtrs to one object may be
// copied and dropped on any threads concurrently.
template <typename T>
class RefPtr {
public:
    RefPtr() noexcept : p_(nullptr) {}
    RefPtr(std::nullptr_t) noexcept : p_(nullptr) {}
    // Takes a reference to p (typically fresh from new, count 0).
    explicit RefPtr(T* p) noexcept : p_(p) { acquire(p_); }

    RefPtr(const RefPtr& other) noexcept : p_(other.p_) { acquire(p_); }
    RefPtr(RefPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    RefPtr(const RefPtr<U>& other) noexcept : p_(other.get()) { acquire(p_); }

    ~RefPtr() { release(p_); }

    RefPtr& operator=(const RefPtr& other) noexcept {
        T* old = p_;
        p_ = other.p_;
        acquire(p_);  // before the release: other may hold the last reference to old
        release(old);
        return *this;
    }
    RefPtr& operator=(RefPtr&& other) noexcept {
        if (this != &other) {
            T* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            release(old);
        }
        return *this;
    }

    // Drops this reference, leaving a null pointer.
    void zero() noexcept {
        T* old = p_;
        p_ = nullptr;
        release(old);
    }
    void swap(RefPtr& other) noexcept { std::swap(p_, other.p_); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    template <typename U>
    bool operator==(const RefPtr<U>& o) const noexcept { return p_ == o.get(); }
    template <typename U>
    bool operator!=(const RefPtr<U>& o) const noexcept { return p_ != o.get(); }
    bool operator==(const T* o) const noexcept { return p_ == o; }
    bool operator!=(const T* o) const noexcept { return p_ != o; }
    bool operator==(std::nullptr_t) const noexcept { return p_ == nullptr; }
    bool operator!=(std::nullptr_t) const noexcept { return p_ != nullptr; }
    // Address order, so RefPtrs can key an ordered container.
    bool operator<(const RefPtr& o) const noexcept { return std::less<const T*>()(p_, o.p_); }

private:
    // Both need T complete: include the class's header wherever a RefPtr to
    // it is copied or dropped (a forward declaration is not enough).
    static void acquire(T* p) noexcept {
        if (p) static_cast<const RefCounted*>(p)->refCount_.fetch_add(1, std::memory_order_relaxed);
    }
    static void release(T* p) noexcept {
        static_assert(sizeof(T) > 0, "RefPtr<T> is dropped where T is incomplete; include T's header");
        if (p && static_cast<const RefCounted*>(p)->refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1 <= 0)
            delete p;
    }

    T* p_;
};

}  // namespace kv

#endif
