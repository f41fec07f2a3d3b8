// SpinWait: waiting awake a short while for something another thread is about to do, where a
// sleep and the wake-up after it would cost more than the wait (a wake-up across threads costs
// some 20 us on a virtual machine). Each caller bounds the wait by a budget of its own, below a
// millisecond, and sleeps as before once it has passed; an idle program never spins.
#pragma once

#include <chrono>

namespace cvb {

// Tells the processor that this thread spins, so that it spares the other hardware thread of its
// core.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until `done()` answers true or `end` has passed; returns done()'s last answer. The clock
// is read once every few dozen looks at `done`.
template <class Done>
bool SpinUntil(const Done& done, std::chrono::steady_clock::time_point end) {
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            SpinPause();
        }
        if (std::chrono::steady_clock::now() >= end) return done();
    }
}

}  // namespace cvb
