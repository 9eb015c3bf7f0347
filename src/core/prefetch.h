// Hints that memory will soon be read or written, for loops whose accesses
// jump across arrays larger than the cache (shuffles, permuted gathers).
// They change timing only, never results.
#ifndef TARNWICK_CORE_PREFETCH_H
#define TARNWICK_CORE_PREFETCH_H

namespace tarnwick {

inline void prefetch_for_read(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p, 0);
#else
    (void)p;
#endif
}

inline void prefetch_for_write(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p, 1);
#else
    (void)p;
#endif
}

}  // namespace tarnwick

#endif
