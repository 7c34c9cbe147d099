#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace SonvaleReceiver
{
constexpr int maxOutputChannels = 2;
constexpr int maxPacketFrames = 512;

// One checked audio packet on its way from the network side to the audio side, its samples
// already in the output's channel layout.
struct PacketSlot
{
    double arrivalSeconds = 0.0;
    std::uint64_t timestamp = 0;
    std::uint32_t sequence = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t sessionId = 0;
    int protocol = 0;
    int channels = 0; // the stream's own count
    int frames = 0;
    float samples[maxPacketFrames * maxOutputChannels];
};

// Fixed slots handed from one writer (push) to one reader (render): neither side allocates,
// locks or waits, and a full queue turns the newest packet away.
class PacketQueue
{
public:
    static constexpr size_t capacity = 256;

    PacketQueue() : slots (std::make_unique<PacketSlot[]> (capacity)) {}

    PacketSlot* beginWrite() noexcept
    {
        const auto write = writeIndex.load (std::memory_order_relaxed);
        if (write - readIndex.load (std::memory_order_acquire) >= capacity)
            return nullptr;
        return &slots[write % capacity];
    }

    void finishWrite() noexcept
    {
        writeIndex.store (writeIndex.load (std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    const PacketSlot* beginRead() noexcept
    {
        const auto read = readIndex.load (std::memory_order_relaxed);
        if (read == writeIndex.load (std::memory_order_acquire))
            return nullptr;
        return &slots[read % capacity];
    }

    void finishRead() noexcept
    {
        readIndex.store (readIndex.load (std::memory_order_relaxed) + 1, std::memory_order_release);
    }

private:
    std::unique_ptr<PacketSlot[]> slots;
    alignas (64) std::atomic<size_t> writeIndex { 0 };
    alignas (64) std::atomic<size_t> readIndex { 0 };
};
} // namespace SonvaleReceiver
