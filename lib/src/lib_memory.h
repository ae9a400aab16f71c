// lib_memory.h - the library's memory: kernel memory objects, as the IOProc
// takes its own, so that a host's memory accounting and the tests' memory
// faults see every allocation the library makes.
#ifndef WDF_LIB_MEMORY_H
#define WDF_LIB_MEMORY_H

#include <cstddef>

namespace wdflib {

// A committed, readable and writable object of n bytes (n > 0), or null
// when the kernel refuses or n does not fit a memory object's 32-bit size.
void *AllocMemory(size_t n);

// Releases an object from AllocMemory; null does nothing.
void FreeMemory(void *p);

// A growable array of trivially copyable T in memory objects. Grow
// fails (false) instead of throwing; the elements stay as they were.
template <typename T>
struct GrowableArray {
    T *pItems = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    bool Append(const T &item) {
        if (count == capacity && !Grow(capacity < 64 ? 64 : capacity * 2)) return false;
        pItems[count++] = item;
        return true;
    }
    bool Grow(size_t newCapacity) {
        if (newCapacity <= capacity) return true;
        if (newCapacity > static_cast<size_t>(-1) / sizeof(T)) return false;
        T *pNew = static_cast<T *>(AllocMemory(newCapacity * sizeof(T)));
        if (pNew == nullptr) return false;
        for (size_t i = 0; i < count; ++i) pNew[i] = pItems[i];
        FreeMemory(pItems);
        pItems = pNew;
        capacity = newCapacity;
        return true;
    }
    void Release() {
        FreeMemory(pItems);
        pItems = nullptr;
        count = capacity = 0;
    }
};

}  // namespace wdflib

#endif
