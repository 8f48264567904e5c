#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace scrivara {

// The worker pool of a batch: runs work(index) for the indexes 0..count-1, handed out in
// order to at most `workers` threads, and gives each outcome to handle(index, outcome) on the
// calling thread in the order the work finishes. Once `stop` is set no further index is
// handed out and no further outcome is taken; work already begun runs to its end. Every
// thread has ended when this returns, also when handle throws (rethrown then). A throw from
// work stops the pool the same way and is rethrown here after the threads have ended, so
// callers that want another policy catch inside work.
template <class Outcome>
void run_worker_pool(int workers, int count, const std::atomic<bool>& stop,
                     const std::function<Outcome(int)>& work,
                     const std::function<void(int, Outcome&)>& handle) {
    if (count <= 0)
        return;
    workers = std::max(1, std::min(workers, count));

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<int, Outcome>> done;
    int running = workers;
    std::exception_ptr work_failure;
    std::atomic<int> next{0};
    std::atomic<bool> abandon{false};

    const auto body = [&] {
        for (;;) {
            if (stop.load() || abandon.load())
                break;
            const int index = next.fetch_add(1);
            if (index >= count)
                break;
            try {
                Outcome outcome = work(index);
                const std::lock_guard lock(mutex);
                done.emplace_back(index, std::move(outcome));
            } catch (...) {
                abandon.store(true);
                const std::lock_guard lock(mutex);
                if (!work_failure)
                    work_failure = std::current_exception();
            }
            changed.notify_all();
        }
        {
            const std::lock_guard lock(mutex);
            --running;
        }
        changed.notify_all();
    };

    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(workers));
    std::exception_ptr failure;
    try {
        for (int w = 0; w < workers; ++w)
            threads.emplace_back(body);
        for (;;) {
            std::optional<std::pair<int, Outcome>> item;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !done.empty() || running == 0; });
                if (done.empty())
                    break;
                item.emplace(std::move(done.front()));
                done.pop_front();
            }
            if (stop.load() || abandon.load())
                break;
            handle(item->first, item->second);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    abandon.store(true);
    for (std::thread& thread : threads)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
    if (work_failure)
        std::rethrow_exception(work_failure);
}

} // namespace scrivara
