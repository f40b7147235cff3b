// The channel against a std::mutex around a ring reserved up front (so that neither side
// allocates), measured in the same run with the repeats interleaved and the median reported:
//
//  - offers per second from 1 and from 4 producers while one consumer drains with a select,
//    as the batch worker does;
//  - the cost of one uncontended accepted offer: the channel has room and nobody receives,
//    filled in chunks of its capacity and drained between chunks outside the timed region;
//    an idle thread stands in for the worker, which always exists in the module.
//  - the resident memory that a channel of the item queue's capacity costs before any message
//    goes through it, read from /proc/self/statm.
//
// Every operation is also checked to allocate nothing, with a counting operator new.
//
//   channel_bench [--json FILE] [--repeats N]
#include "batch/channel/channel.hpp"
#include "resident_memory.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::atomic<std::size_t> allocations{0};

void* counted_allocation(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

} // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using Clock = std::chrono::steady_clock;
using tamblor::OfferOutcome;
using tamblor::ReceiveOutcome;

constexpr std::size_t queue_capacity = 10000; // the item queue's capacity
constexpr std::size_t throughput_messages = 2'000'000;
constexpr std::size_t uncontended_chunks = 100; // a million offers per measurement

// Shaped like the batch manager's record: three owned references and a vector's pointer, moved
// by stealing them.
struct Record {
    void* collection = nullptr;
    void* properties = nullptr;
    void* uuid = nullptr;
    float* vector = nullptr;

    explicit Record(std::size_t seed) noexcept
        : collection(reinterpret_cast<void*>(seed)), properties(reinterpret_cast<void*>(seed + 1)),
          uuid(nullptr), vector(nullptr) {}
    Record(Record&& other) noexcept
        : collection(std::exchange(other.collection, nullptr)),
          properties(std::exchange(other.properties, nullptr)),
          uuid(std::exchange(other.uuid, nullptr)), vector(std::exchange(other.vector, nullptr)) {}
    Record& operator=(Record&& other) noexcept {
        collection = std::exchange(other.collection, nullptr);
        properties = std::exchange(other.properties, nullptr);
        uuid = std::exchange(other.uuid, nullptr);
        vector = std::exchange(other.vector, nullptr);
        return *this;
    }
};

// The baseline: one mutex around a ring, and a condition variable for the sleeping consumer,
// notified only when it sleeps, as the channel does.
class MutexRing {
  public:
    explicit MutexRing(std::size_t capacity)
        : capacity_(capacity), slots_(std::make_unique<std::optional<Record>[]>(capacity)) {}

    OfferOutcome offer(Record& record) {
        bool wake = false;
        {
            std::lock_guard hold(mutex_);
            if (count_ == capacity_) {
                return OfferOutcome::full;
            }
            slots_[tail_].emplace(std::move(record));
            tail_ = tail_ + 1 == capacity_ ? 0 : tail_ + 1;
            ++count_;
            wake = consumer_sleeps_;
        }
        if (wake) {
            wakeup_.notify_one();
        }
        return OfferOutcome::accepted;
    }

    ReceiveOutcome try_receive(Record& out) {
        std::lock_guard hold(mutex_);
        if (count_ == 0) {
            return closed_ ? ReceiveOutcome::closed : ReceiveOutcome::empty;
        }
        std::optional<Record>& slot = slots_[head_];
        out = std::move(*slot);
        slot.reset();
        head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
        --count_;
        return ReceiveOutcome::message;
    }

    // Returns when a record waits, the ring is closed or the deadline passed.
    void wait_until(Clock::time_point deadline) {
        std::unique_lock hold(mutex_);
        consumer_sleeps_ = true;
        wakeup_.wait_until(hold, deadline, [&] { return count_ > 0 || closed_; });
        consumer_sleeps_ = false;
    }

  private:
    const std::size_t capacity_;
    std::unique_ptr<std::optional<Record>[]> slots_;
    std::mutex mutex_;
    std::condition_variable wakeup_;
    std::size_t head_ = 0; // oldest record
    std::size_t tail_ = 0; // where the next record goes
    std::size_t count_ = 0;
    bool closed_ = false;
    bool consumer_sleeps_ = false;
};

// The two contenders behind one face: offer, try_receive, and a consumer's wait.
struct ChannelSide {
    tamblor::Channel<Record> channel = tamblor::make_channel<Record>(queue_capacity);

    OfferOutcome offer(Record& record) { return channel.sender.offer(record); }
    ReceiveOutcome try_receive(Record& out) { return channel.receiver.try_receive(out); }
    void wait_until(Clock::time_point deadline) {
        (void)tamblor::select({&channel.receiver}, deadline);
    }
};

struct MutexSide {
    MutexRing ring{queue_capacity};

    OfferOutcome offer(Record& record) { return ring.offer(record); }
    ReceiveOutcome try_receive(Record& out) { return ring.try_receive(out); }
    void wait_until(Clock::time_point deadline) { ring.wait_until(deadline); }
};

struct Measurement {
    double value;
    std::size_t allocations;
};

// Offers per second with `producers` threads offering (retrying when full) and one consumer
// draining. Threads are started before the clock and the allocation count are read.
template <class Side> Measurement offers_per_second(int producers, std::size_t total) {
    Side side;
    const std::size_t per_producer = total / static_cast<std::size_t>(producers);
    const std::size_t expected = per_producer * static_cast<std::size_t>(producers);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<Clock::time_point::rep> finished{0};

    auto wait_for_start = [&] {
        ready.fetch_add(1);
        while (!go.load(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        wait_for_start();
        Record out(0);
        std::size_t received = 0;
        while (received < expected) {
            side.wait_until(Clock::now() + std::chrono::milliseconds(100));
            while (side.try_receive(out) == ReceiveOutcome::message) {
                ++received;
            }
        }
        finished.store(Clock::now().time_since_epoch().count());
    });
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            wait_for_start();
            for (std::size_t i = 0; i < per_producer; ++i) {
                Record record(i * 8 + static_cast<std::size_t>(p));
                while (side.offer(record) != OfferOutcome::accepted) {
                    std::this_thread::yield(); // full: the consumer is behind
                }
            }
        });
    }
    while (ready.load() != producers + 1) {
        std::this_thread::yield();
    }
    const std::size_t allocations_before = allocations.load();
    const Clock::time_point start = Clock::now();
    go.store(true, std::memory_order_release);
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Counted after the joins, but thread teardown allocates nothing.
    const std::size_t made = allocations.load() - allocations_before;
    const Clock::time_point end{Clock::duration(finished.load())};
    const double seconds = std::chrono::duration<double>(end - start).count();
    return {static_cast<double>(expected) / seconds, made};
}

// Nanoseconds per accepted offer into a side with room and no consumer running.
template <class Side> Measurement uncontended_offer_ns(std::size_t chunks) {
    Side side;
    Record out(0);
    Clock::duration timed{0};
    std::size_t made = 0;
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        const std::size_t allocations_before = allocations.load();
        const Clock::time_point start = Clock::now();
        for (std::size_t i = 0; i < queue_capacity; ++i) {
            Record record(i);
            if (side.offer(record) != OfferOutcome::accepted) {
                std::fprintf(stderr, "an offer into a channel with room was refused\n");
                std::exit(2);
            }
        }
        timed += Clock::now() - start;
        made += allocations.load() - allocations_before;
        while (side.try_receive(out) == ReceiveOutcome::message) {
        }
    }
    const double ns = std::chrono::duration<double, std::nano>(timed).count();
    return {ns / static_cast<double>(chunks * queue_capacity), made};
}

// What the two designs cannot go below on this machine, measured on private state in a tight
// loop: one compare-and-swap whose expected value is loaded first (the channel reserves a slot
// with one), and one uncontended lock and unlock of a std::mutex (the baseline takes one).
double compare_and_swap_floor_ns() {
    constexpr int round_count = 2'000'000;
    std::atomic<std::uint64_t> counter{0};
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < round_count; ++i) {
        std::uint64_t expected = counter.load(std::memory_order_relaxed);
        counter.compare_exchange_weak(expected, expected + 1, std::memory_order_seq_cst,
                                      std::memory_order_relaxed);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / round_count;
}

double mutex_pair_floor_ns() {
    constexpr int round_count = 2'000'000;
    std::mutex mutex;
    volatile std::uint64_t counter = 0;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < round_count; ++i) {
        std::lock_guard hold(mutex);
        counter = counter + 1;
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / round_count;
}

// KiB of resident memory per channel of queue_capacity records that nobody has used yet: the cost
// of an idle manager's item queue. Several are made, so that the heap's own growth by a page
// here and there averages out.
double unused_channel_resident_kib() {
    constexpr std::size_t channel_count = 16;
    std::vector<tamblor::Channel<Record>> channels;
    channels.reserve(channel_count);
    const std::size_t before = resident_bytes();
    for (std::size_t i = 0; i < channel_count; ++i) {
        channels.push_back(tamblor::make_channel<Record>(queue_capacity));
    }
    const std::size_t after = resident_bytes();
    return static_cast<double>(after - before) / 1024.0 / channel_count;
}

// A thread that only waits, alive for the whole run. In the module the worker thread always
// exists, and glibc makes an uncontended std::mutex almost free while a process has a single
// thread (no atomic instruction at all), which would flatter the baseline.
class IdleThread {
  public:
    IdleThread()
        : thread_([this] {
              std::unique_lock hold(mutex_);
              wakeup_.wait(hold, [this] { return stop_; });
          }) {}
    IdleThread(const IdleThread&) = delete;
    IdleThread& operator=(const IdleThread&) = delete;
    ~IdleThread() {
        {
            std::lock_guard hold(mutex_);
            stop_ = true;
        }
        wakeup_.notify_one();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable wakeup_;
    bool stop_ = false;
    std::thread thread_; // last: starts once the members it uses exist
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Figure {
    std::string name;
    double value;
    std::string unit;
};

// Runs `measure` for both sides `repeats` times, alternating which goes first, and returns
// the two medians; adds every allocation seen to `allocations_seen`.
template <class Measure>
std::pair<double, double> interleaved(int repeats, std::size_t& allocations_seen, Measure measure) {
    std::vector<double> channel;
    std::vector<double> baseline;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool channel_turn = (turn == 0) == (repeat % 2 == 0);
            const Measurement m = channel_turn ? measure(ChannelSide{}) : measure(MutexSide{});
            (channel_turn ? channel : baseline).push_back(m.value);
            allocations_seen += m.allocations;
        }
    }
    return {median(channel), median(baseline)};
}

void write_json(const char* path, const std::vector<Figure>& figures) {
    std::FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", path);
        std::exit(2);
    }
    std::fprintf(file, "{\n");
    for (std::size_t i = 0; i < figures.size(); ++i) {
        std::fprintf(file, "  \"%s\": {\"value\": %.6g, \"unit\": \"%s\"}%s\n",
                     figures[i].name.c_str(), figures[i].value, figures[i].unit.c_str(),
                     i + 1 < figures.size() ? "," : "");
    }
    std::fprintf(file, "}\n");
    std::fclose(file);
}

} // namespace

int main(int argc, char** argv) {
    const char* json_path = nullptr;
    int repeats = 7;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
            json_path = argv[++i];
        } else if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc) {
            repeats = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--json FILE] [--repeats N]\n", argv[0]);
            return 2;
        }
    }

    const IdleThread idle_worker;
    std::size_t channel_allocations = 0; // both sides are counted; neither may allocate
    const auto [offer_channel, offer_baseline] =
        interleaved(repeats, channel_allocations, [](auto side) {
            return uncontended_offer_ns<decltype(side)>(uncontended_chunks);
        });
    const auto [one_channel, one_baseline] =
        interleaved(repeats, channel_allocations, [](auto side) {
            return offers_per_second<decltype(side)>(1, throughput_messages);
        });
    const auto [four_channel, four_baseline] =
        interleaved(repeats, channel_allocations, [](auto side) {
            return offers_per_second<decltype(side)>(4, throughput_messages);
        });

    const double unused_channel_kib = unused_channel_resident_kib();

    std::vector<double> cas_floor;
    std::vector<double> mutex_floor;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        cas_floor.push_back(compare_and_swap_floor_ns());
        mutex_floor.push_back(mutex_pair_floor_ns());
    }

    const std::vector<Figure> figures{
        {"uncontended_offer_ns_channel", offer_channel, "ns"},
        {"uncontended_offer_ns_mutex_ring", offer_baseline, "ns"},
        {"uncontended_offer_ratio", offer_channel / offer_baseline, "channel/mutex ring"},
        {"floor_compare_and_swap_ns", median(cas_floor), "ns"},
        {"floor_mutex_lock_unlock_ns", median(mutex_floor), "ns"},
        {"offers_per_second_1_producer_channel", one_channel, "1/s"},
        {"offers_per_second_1_producer_mutex_ring", one_baseline, "1/s"},
        {"offers_per_second_1_producer_ratio", one_channel / one_baseline, "channel/mutex ring"},
        {"offers_per_second_4_producers_channel", four_channel, "1/s"},
        {"offers_per_second_4_producers_mutex_ring", four_baseline, "1/s"},
        {"offers_per_second_4_producers_ratio", four_channel / four_baseline, "channel/mutex ring"},
        {"allocations_during_operations", static_cast<double>(channel_allocations), "count"},
        {"unused_channel_resident_kib", unused_channel_kib, "KiB"},
    };
    std::printf("repeats: %d (medians; channel and mutex ring interleaved)\n", repeats);
    for (const Figure& figure : figures) {
        std::printf("%-42s %14.4g %s\n", figure.name.c_str(), figure.value, figure.unit.c_str());
    }
    const bool target_met = offer_channel <= offer_baseline / 2;
    std::printf("uncontended offer at most half the mutex ring's cost: %s\n",
                target_met ? "yes" : "NO");
    if (json_path != nullptr) {
        write_json(json_path, figures);
    }
    if (channel_allocations != 0) {
        std::fprintf(stderr, "operations allocated %zu times\n", channel_allocations);
        return 1;
    }
    return 0;
}
