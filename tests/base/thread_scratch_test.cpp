#include "base/thread_scratch.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Record {
    std::mutex mutex;
    std::vector<std::string> destroyed;
    bool storage_reused = false;
};

Record* g_record = nullptr;

// Destroyed at its thread's end, it checks that its memory is still its own:
// were the storage freed before (as emulated thread_locals do on Windows),
// the allocator would hand that block out again right here.
struct Probe {
    std::string name;
    std::array<std::uint64_t, 6> words{};

    ~Probe() {
        const auto* self = reinterpret_cast<const char*>(this);
        bool reused = false;
        std::vector<void*> blocks;
        for (std::size_t size = sizeof(Probe); size <= sizeof(Probe) + 64; size += 8)
            for (int i = 0; i < 8; ++i) {
                void* block = std::malloc(size);
                const auto* start = static_cast<const char*>(block);
                if (start < self + sizeof(Probe) && self < start + size) reused = true;
                blocks.push_back(block);
            }
        for (void* block : blocks) std::free(block);
        std::lock_guard lock(g_record->mutex);
        g_record->destroyed.push_back(name);
        g_record->storage_reused = g_record->storage_reused || reused;
    }
};

Probe& first_probe() {
    return base::thread_scratch<Probe>([] {});
}

Probe& second_probe() {
    return base::thread_scratch<Probe>([] {});
}

TEST(ThreadScratch, OnePerCallSiteAndThreadKeptBetweenCalls) {
    Record record;
    g_record = &record;
    Probe* mine = nullptr;
    Probe* theirs = nullptr;
    std::thread([&] {
        Probe& p = first_probe();
        EXPECT_TRUE(p.name.empty());
        EXPECT_EQ(p.words[0], 0u);
        p.name = "kept";
        EXPECT_EQ(&first_probe(), &p);
        EXPECT_EQ(first_probe().name, "kept");
        EXPECT_NE(&second_probe(), &p);
        mine = &p;
        std::thread([&] { theirs = &first_probe(); }).join();
    }).join();
    EXPECT_NE(mine, theirs);
    g_record = nullptr;
}

TEST(ThreadScratch, DestroyedWhenTheThreadEndsOnStorageStillItsOwn) {
    Record record;
    g_record = &record;
    for (int round = 0; round < 10; ++round)
        std::thread([] {
            first_probe().name = "first";
            second_probe().name = "second";
        }).join();
    // Every thread's objects, latest first.
    std::vector<std::string> expected;
    for (int round = 0; round < 10; ++round) {
        expected.push_back("second");
        expected.push_back("first");
    }
    EXPECT_EQ(record.destroyed, expected);
    EXPECT_FALSE(record.storage_reused);
    g_record = nullptr;
}

}  // namespace
