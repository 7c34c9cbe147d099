#pragma once

#include "Endpoint.h"

#include <memory>

// The few socket calls the network loop needs beyond what the framework offers, one
// implementation per platform: exclusive binding, a large receive buffer, non-blocking
// datagram reads and writes with binary addresses, and a wait that another thread can cut short.
namespace SocketPlatform
{
// Marks the socket so that no other socket can bind its port while it is bound; call before binding.
void makeExclusive (int socketHandle);

// Non-blocking reads, a larger receive buffer so a burst of datagrams is not dropped by the
// kernel, and no read failures caused by a peer's ICMP "port unreachable".
void prepareBoundSocket (int socketHandle, int receiveBufferBytes);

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
    Waiter();
    ~Waiter();

    // A negative time-out waits with no limit.
    void wait (int socketHandle, int timeoutMs);
    void wake() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE (Waiter)
};
} // namespace SocketPlatform
