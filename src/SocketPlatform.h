#pragma once

#include "Endpoint.h"

#include <atomic>
#include <memory>

// The few socket calls the network loop needs beyond what the framework offers, one
// implementation per platform: exclusive binding, a large receive buffer, non-blocking
// datagram reads and writes with binary addresses, and a wait that another thread can cut short.
namespace SocketPlatform
{
// Logs a failed set-up call the first time it fails, as one line beginning with the product word,
// and stays quiet when the same call fails again (a port that is retried, say).
class SetupFailures
{
public:
    void report (const juce::String& call, int systemError);

    // The text the system gives for an error number from errno or WSAGetLastError.
    static juce::String describe (int systemError);

private:
    juce::CriticalSection lock;
    juce::StringArray reported;
};

// The last error of a socket or system call on this thread.
int lastError() noexcept;

// Marks the socket so that no other socket can bind its port while it is bound; call before
// binding. False when the system refused: then another socket could share the port.
bool makeExclusive (int socketHandle, SetupFailures& failures);

// Non-blocking reads, a larger receive buffer so a burst of datagrams is not dropped by the
// kernel, and no read failures caused by a peer's ICMP "port unreachable".
void prepareBoundSocket (int socketHandle, int receiveBufferBytes, SetupFailures& failures);

// Reads one datagram without blocking: its length, 0 when none is waiting, -1 on an error that
// ended no read. A datagram longer than the buffer is cut to it.
int receiveFrom (int socketHandle, char* buffer, int bufferSize, Endpoint& sender);

// Sends one datagram; false when the system did not take all of it.
bool sendTo (int socketHandle, const void* data, int size, const Endpoint& destination);

// Waits for a datagram on one socket, for a time-out, or for wake() from any thread, whichever
// comes first. A wake that comes while nobody waits cuts the next wait short.
class Waiter
{
public:
    // Without its wake-up (the system refused a pipe or socket) no wait lasts longer than this,
    // so that a stop is still seen in time, only later.
    static constexpr int unwokenWaitLimitMs = 50;

    explicit Waiter (SetupFailures& failures);
    ~Waiter();

    // A negative time-out waits with no limit, or up to unwokenWaitLimitMs without a wake-up.
    void wait (int socketHandle, int timeoutMs);
    void wake() noexcept;

    bool canBeWoken() const noexcept;

    // Test seam: while one exists, every new Waiter is made as though the system refused its wake-up.
    struct ScopedWakeUpFailureForTests
    {
        ScopedWakeUpFailureForTests() { ++failingWakeUps; }
        ~ScopedWakeUpFailureForTests() { --failingWakeUps; }
    };

private:
    struct Impl;
    std::unique_ptr<Impl> impl;

    static inline std::atomic<int> failingWakeUps { 0 };

    JUCE_DECLARE_NON_COPYABLE (Waiter)
};
} // namespace SocketPlatform
