// Phase timers for profiling the rate-box bound, compiled in only when
// TARNWICK_PHASE_TIMERS is defined (add it to PKG_CPPFLAGS). Each phase
// accumulates its calls and the CPU time of the process (so that a loaded
// machine inflates the figures less than wall time would; profile one-thread
// runs); the totals are written to stderr at exit. In a normal build the macro
// expands to nothing and the timers cost nothing.
#ifndef TARNWICK_BOUNDS_PHASE_TIMER_H
#define TARNWICK_BOUNDS_PHASE_TIMER_H

#ifdef TARNWICK_PHASE_TIMERS

#include <cstdio>
#include <ctime>

namespace tarnwick::bounds {
namespace phase {

enum Id { ard, pruning, taylor_transitions, repeat_plan, rank, count };

struct Totals {
    double seconds[count] = {};
    long calls[count] = {};
    ~Totals() {
        static const char* names[count] = {"ARD transition enclosures", "interval pruning",
                                            "Taylor transitions", "repeat-plan likelihood",
                                            "rank/separator"};
        for (int i = 0; i < count; ++i)
            if (calls[i] > 0)
                std::fprintf(stderr, "%-28s %8ld calls %10.3f ms\n", names[i], calls[i],
                             1000.0 * seconds[i]);
    }
};

inline Totals& totals() {
    static Totals t;
    return t;
}

class Scope {
public:
    explicit Scope(Id id) : id_(id), start_(now()) {}
    ~Scope() {
        totals().seconds[id_] += now() - start_;
        ++totals().calls[id_];
    }

private:
    static double now() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }
    Id id_;
    double start_;
};

}  // namespace phase
}  // namespace tarnwick::bounds

#define TARNWICK_PHASE(id) ::tarnwick::bounds::phase::Scope tarnwick_phase_scope_(::tarnwick::bounds::phase::id)

#else

#define TARNWICK_PHASE(id) static_cast<void>(0)

#endif

#endif
