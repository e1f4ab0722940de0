#include "pages.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace qf {
namespace pages {

namespace {

using clock = std::chrono::steady_clock;

constexpr int max_regions = 32;  // each kept range is a mapping of its own
constexpr auto idle_time = std::chrono::seconds(10);
constexpr size_t most_bytes = size_t{2} << 30;

struct Region {
    char* base;
    size_t size;
};

struct Bank {
    std::mutex lock;
    std::condition_variable wake;
    Region regions[max_regions];
    int count = 0;
    size_t total = 0;
    clock::time_point last_use;
    bool releasing = false;  // the thread that lets the pages go is running
};

// Never destroyed: the releasing thread may still wait on it at exit.
Bank& bank() {
    static Bank* const only = new Bank();
    return *only;
}

size_t page_size() noexcept {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

size_t bound() noexcept {
    static const size_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const size_t eighth = pages > 0 ? static_cast<size_t>(pages) * page_size() / 8 : 0;
        return std::min(most_bytes, eighth);
    }();
    return bytes;
}

void let_all_go(Bank& b) noexcept {
    for (int i = 0; i < b.count; ++i) munmap(b.regions[i].base, b.regions[i].size);
    b.count = 0;
    b.total = 0;
}

void release_when_idle() noexcept {
    Bank& b = bank();
    std::unique_lock<std::mutex> held(b.lock);
    while (b.count > 0) {
        const clock::time_point due = b.last_use + idle_time;
        if (clock::now() >= due) {
            let_all_go(b);
            break;
        }
        b.wake.wait_until(held, due);
    }
    b.releasing = false;
}

// A forked child has no releasing thread, and its copy of the lock may have
// been taken when the parent forked: it starts with an empty bank.
void after_fork_in_child() noexcept {
    Bank& b = bank();
    new (&b.lock) std::mutex();
    new (&b.wake) std::condition_variable();
    let_all_go(b);
    b.releasing = false;
}

void start_releasing(Bank& b) noexcept {
    static const bool registered = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
    if (b.releasing) return;
    if (registered) {
        try {
            std::thread(release_when_idle).detach();
            b.releasing = true;
            return;
        } catch (const std::system_error&) {}
    }
    let_all_go(b);  // nothing would let them go later
}

// An address range of `size` bytes reserved (no access) whose start lies
// `phase` bytes past a large page; null when there is none.
char* reserve(size_t size, size_t phase) noexcept {
    const size_t slack = large_page_bytes;
    void* raw = mmap(nullptr, size + slack, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    char* const from = static_cast<char*>(raw);
    const uintptr_t at = reinterpret_cast<uintptr_t>(from);
    char* const start = from + (phase + large_page_bytes - at % large_page_bytes) % large_page_bytes;
    if (start > from) munmap(from, static_cast<size_t>(start - from));
    char* const end = from + size + slack;
    if (end > start + size) munmap(start + size, static_cast<size_t>(end - (start + size)));
    return start;
}

// Moves [at, at + size) into a mapping of its own, with fresh pages mapped
// in its place (MREMAP_DONTUNMAP would do both, but kernels refuse it for a
// whole mapping); halves a range that spans several mappings (mremap moves
// within one) down to the least size.
void keep_range(Bank& b, char* at, size_t size) noexcept {
    if (b.count == max_regions || size < least_bytes) return;
    // A place of the bank's own to move them to (mremap moves nothing when
    // it need not), as far past a large page as they are.
    char* const place = reserve(size, reinterpret_cast<uintptr_t>(at) % large_page_bytes);
    if (!place) return;
    void* moved = mremap(at, size, size, MREMAP_MAYMOVE | MREMAP_FIXED, place);
    if (moved == MAP_FAILED) munmap(place, size);
    if (moved != MAP_FAILED) {
        if (mmap(at, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
            std::abort();  // the buffer's owner would meet a hole
        }
        b.regions[b.count++] = Region{static_cast<char*>(moved), size};
        b.total += size;
        return;
    }
    if (errno != EFAULT && errno != EINVAL) return;
    const size_t half = size / 2 / page_size() * page_size();
    keep_range(b, at, half);
    keep_range(b, at + half, size - half);
}

}  // namespace

size_t fill(void* begin, size_t size) noexcept {
    const size_t page = page_size();
    const uintptr_t start = reinterpret_cast<uintptr_t>(begin);
    char* lo = reinterpret_cast<char*>((start + page - 1) / page * page);
    char* const hi = reinterpret_cast<char*>((start + size) / page * page);
    if (hi <= lo || static_cast<size_t>(hi - lo) < least_bytes) return 0;
    Bank& b = bank();
    std::lock_guard<std::mutex> held(b.lock);
    size_t moved = 0;
    while (lo < hi && b.count > 0) {
        Region& r = b.regions[b.count - 1];
        // The head of the last region goes over the range's next pages, from
        // where it lies as far past a large page as they do: the pages
        // before that are let go.
        const size_t skip = (reinterpret_cast<uintptr_t>(lo) - reinterpret_cast<uintptr_t>(r.base)) % large_page_bytes;
        if (skip >= r.size) {
            munmap(r.base, r.size);
            b.total -= r.size;
            --b.count;
            continue;
        }
        if (skip > 0) {
            munmap(r.base, skip);
            r.base += skip;
            r.size -= skip;
            b.total -= skip;
        }
        const size_t n = std::min(r.size, static_cast<size_t>(hi - lo));
        if (mremap(r.base, n, n, MREMAP_MAYMOVE | MREMAP_FIXED, lo) == MAP_FAILED) {
            // The range may have lost its pages there: fresh ones in their
            // place, and this region let go.
            if (mmap(lo, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
                std::abort();
            }
            munmap(r.base, r.size);
            b.total -= r.size;
            --b.count;
            continue;
        }
        r.base += n;
        r.size -= n;
        b.total -= n;
        if (r.size == 0) --b.count;
        lo += n;
        moved += n;
    }
    b.last_use = clock::now();
    return moved;
}

void keep(void* begin, size_t size) noexcept {
    const size_t page = page_size();
    const uintptr_t start = reinterpret_cast<uintptr_t>(begin);
    char* const lo = reinterpret_cast<char*>((start + page - 1) / page * page);
    char* const hi = reinterpret_cast<char*>((start + size) / page * page);
    if (hi <= lo || static_cast<size_t>(hi - lo) < least_bytes) return;
    Bank& b = bank();
    std::lock_guard<std::mutex> held(b.lock);
    const size_t room = b.total < bound() ? (bound() - b.total) / page * page : 0;
    keep_range(b, lo, std::min(room, static_cast<size_t>(hi - lo)));
    b.last_use = clock::now();
    if (b.count > 0) start_releasing(b);
}

void* map_large(size_t size) noexcept {
    char* const start = reserve(size, 0);
    if (!start) return nullptr;
    if (mmap(start, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
        munmap(start, size);
        return nullptr;
    }
    madvise(start, size, MADV_HUGEPAGE);
    return start;
}

}  // namespace pages
}  // namespace qf
