#include "core/parallel.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <unistd.h>

namespace HVX {

namespace {

// Threads that wait for the chunks of one parallel loop at a time. Worker w
// runs chunk w + 1. They spin a little before sleeping, as loops often follow
// each other closely (element after element).
class Pool {
    std::mutex m;
    std::condition_variable wake, done;
    std::vector<std::thread> workers;
    std::atomic<uint64_t> generation{0};
    std::atomic<size_t> pending{0};
    size_t chunks = 0;
    void (*task)(void *, size_t) = nullptr;
    void *context = nullptr;

    // `seen`: the generation when the thread was made. A thread made for a
    // later, wider loop that took 0 would run at once, on the chunks of a loop
    // not yet set up, and count itself done twice.
    void work(size_t w, uint64_t seen) {
        for (;;) {
            for (int spin = 0; spin < 4000 && generation.load(std::memory_order_acquire) == seen; ++spin)
                __builtin_ia32_pause();
            if (generation.load(std::memory_order_acquire) == seen) {
                std::unique_lock<std::mutex> lock(m);
                wake.wait(lock, [&] { return generation.load(std::memory_order_acquire) != seen; });
            }
            seen = generation.load(std::memory_order_acquire);
            if (w + 1 < chunks)
                task(context, w + 1);
            if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard<std::mutex> lock(m);
                done.notify_one();
            }
        }
    }

public:
    std::atomic<bool> busy{false};
    const pid_t owner = getpid();

    bool run(size_t c, void (*f)(void *, size_t), void *x) {
        while (workers.size() + 1 < c) {
            try {
                workers.emplace_back([this, w = workers.size(), g = generation.load(std::memory_order_acquire)] {
                    work(w, g);
                });
                workers.back().detach();
            } catch (...) {
                return false;
            }
        }
        chunks = c;
        task = f;
        context = x;
        pending.store(workers.size(), std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(m);
            generation.fetch_add(1, std::memory_order_release);
        }
        wake.notify_all();
        f(x, 0);
        for (int spin = 0; spin < 4000 && pending.load(std::memory_order_acquire) != 0; ++spin)
            __builtin_ia32_pause();
        if (pending.load(std::memory_order_acquire) != 0) {
            std::unique_lock<std::mutex> lock(m);
            done.wait(lock, [&] { return pending.load(std::memory_order_acquire) == 0; });
        }
        return true;
    }
};

// Never destroyed: its threads wait until the process ends. A forked child
// has none of them, so it starts its own pool.
std::atomic<Pool *> pool{nullptr};
std::mutex pool_creation;

} // namespace

bool run_on_pool(size_t c, void (*task)(void *, size_t), void *context) {
    Pool *p = pool.load(std::memory_order_acquire);
    if (!p || p->owner != getpid()) {
        std::lock_guard<std::mutex> lock(pool_creation);
        p = pool.load(std::memory_order_acquire);
        if (!p || p->owner != getpid()) {
            p = new Pool;
            pool.store(p, std::memory_order_release);
        }
    }
    if (p->busy.exchange(true, std::memory_order_acquire))
        return false;
    const bool ran = p->run(c, task, context);
    p->busy.store(false, std::memory_order_release);
    return ran;
}

} // namespace HVX
