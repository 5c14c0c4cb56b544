#include "core/parallel.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include <unistd.h>

namespace HVX {

namespace {

// Threads that wait for the chunks of one parallel loop at a time. Worker w
// runs chunk w + 1 of a loop of more than w + 1 chunks; a loop wakes only the
// workers it has chunks for and waits for those alone, so that a loop of two
// chunks after one of eight costs what a loop of two costs. Each waits on a
// ticket of its own, which only the loops it is needed for move on: a worker
// left out of a loop cannot wake late into the next one and read its chunks
// twice. They spin a little before sleeping, as loops often follow each other
// closely (element after element).
class Pool {
    struct alignas(64) Worker {
        std::atomic<uint32_t> ticket{0};
    };
    std::vector<std::unique_ptr<Worker>> workers;
    alignas(64) std::atomic<uint32_t> pending{0};
    void (*task)(void *, size_t) = nullptr;
    void *context = nullptr;

    static constexpr int spins = 4000;

    void work(Worker &me, size_t w) {
        for (uint32_t seen = 0;; ++seen) {
            for (int spin = 0; spin < spins && me.ticket.load(std::memory_order_acquire) == seen; ++spin)
                __builtin_ia32_pause();
            while (me.ticket.load(std::memory_order_acquire) == seen)
                me.ticket.wait(seen, std::memory_order_acquire);
            task(context, w + 1);
            if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
                pending.notify_one();
        }
    }

public:
    std::atomic<bool> busy{false};
    const pid_t owner = getpid();

    bool run(size_t c, void (*f)(void *, size_t), void *x) {
        while (workers.size() + 1 < c) {
            try {
                workers.reserve(workers.size() + 1); // the push below cannot fail once a thread waits
                auto me = std::make_unique<Worker>();
                std::thread([this, w = workers.size(), slot = me.get()] { work(*slot, w); }).detach();
                workers.push_back(std::move(me));
            } catch (...) {
                return false;
            }
        }
        task = f;
        context = x;
        pending.store(uint32_t(c - 1), std::memory_order_relaxed);
        for (size_t w = 0; w + 1 < c; ++w) {
            workers[w]->ticket.fetch_add(1, std::memory_order_release);
            workers[w]->ticket.notify_one();
        }
        f(x, 0);
        for (int spin = 0; spin < spins && pending.load(std::memory_order_acquire) != 0; ++spin)
            __builtin_ia32_pause();
        for (uint32_t left; (left = pending.load(std::memory_order_acquire)) != 0;)
            pending.wait(left, std::memory_order_acquire);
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
