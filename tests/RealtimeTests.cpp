#include "TestSupport.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Every allocation and release in this test program passes through these replacements; they count
// only on a thread that has switched counting on, so the framework's other threads do not interfere.
namespace
{
thread_local bool countingOnThisThread = false;
std::atomic<long> allocations { 0 };
std::atomic<long> releases { 0 };

void* countedAllocate (std::size_t size)
{
    if (countingOnThisThread)
        ++allocations;

    if (auto* p = std::malloc (size == 0 ? 1 : size))
        return p;

    throw std::bad_alloc();
}

void countedRelease (void* p) noexcept
{
    if (p != nullptr && countingOnThisThread)
        ++releases;

    std::free (p);
}

struct AllocationCounter
{
    AllocationCounter()
    {
        allocations = 0;
        releases = 0;
        countingOnThisThread = true;
    }

    ~AllocationCounter() { countingOnThisThread = false; }

    long total() const { return allocations + releases; }
};
} // namespace

void* operator new (std::size_t size) { return countedAllocate (size); }
void* operator new[] (std::size_t size) { return countedAllocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return countedAllocate (size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return countedAllocate (size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void operator delete (void* p) noexcept { countedRelease (p); }
void operator delete[] (void* p) noexcept { countedRelease (p); }
void operator delete (void* p, std::size_t) noexcept { countedRelease (p); }
void operator delete[] (void* p, std::size_t) noexcept { countedRelease (p); }

TEST (Realtime, TheCounterSeesAllocations)
{
    AllocationCounter counter;
    auto* block = new std::vector<float> (16);
    delete block;
    EXPECT_EQ (counter.total(), 4);
}

TEST (Realtime, ProcessBlockNeverAllocatesOrFrees)
{
    using Access = SonvaleProcessorTestAccess;

    // No network thread runs, so nothing but this test touches the ring.
    PortSquatter squatter;
    SonvaleProcessor processor;
    ASSERT_FALSE (Access::isNetworkThreadRunning (processor));
    processor.prepareToPlay (48000.0, 256);
    Access::setConnectionState (processor, SonvaleProcessor::Ready);
    processor.setStreaming (true);
    Access::applyRequestedFifoReset (processor);

    auto stereo = makeNumberedBlock (2, 256);
    auto mono = makeNumberedBlock (1, 256);
    juce::MidiBuffer midi;

    // Enough blocks to fill the ring, so the path that drops a block is counted too.
    constexpr int blocks = 1000;
    long perBlockMaximum = 0;

    for (int i = 0; i < blocks; ++i)
    {
        AllocationCounter counter;
        processor.processBlock ((i % 4 == 3) ? mono : stereo, midi);
        perBlockMaximum = std::max (perBlockMaximum, counter.total());
    }

    EXPECT_LT (Access::freeSpace (processor), 512) << "the ring should have filled up";
    EXPECT_EQ (perBlockMaximum, 0);
}
