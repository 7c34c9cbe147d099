/*
 * Wraps Winsock and POSIX calls behind one interface for IPv4 datagram sockets. It covers endpoint
 * conversion, exclusive binding and non-blocking setup, and its receive call turns "nothing yet"
 * into 0 instead of an error. Waiter blocks on a socket plus a wake channel, so another thread can
 * end a wait early with wake(). The channel is a loopback datagram socket on Windows and a pipe
 * elsewhere. Setup failures go to SetupFailures, which logs each call name once; without a wake
 * channel every wait is capped at Waiter::unwokenWaitLimitMs.
 */
#include "SocketPlatform.h"

#if JUCE_WINDOWS
#    include <winsock2.h>
#    include <ws2tcpip.h>
#    include <mstcpip.h>
#    ifndef SIO_UDP_CONNRESET // not every SDK's headers declare it
#        define SIO_UDP_CONNRESET _WSAIOW (IOC_VENDOR, 12)
#    endif
#else
#    include <arpa/inet.h>
#    include <cerrno>
#    include <fcntl.h>
#    include <netinet/in.h>
#    include <poll.h>
#    include <sys/socket.h>
#    include <unistd.h>
#endif

#include <system_error>

namespace SocketPlatform
{
namespace
{
// Endpoint keeps address and port in host byte order; htonl and htons turn them into network
// order, so 0x7f000001 becomes 127.0.0.1.
sockaddr_in toSockaddr (const Endpoint& endpoint)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (endpoint.address);
    address.sin_port = htons ((juce::uint16) endpoint.port);
    return address;
}

Endpoint fromSockaddr (const sockaddr_in& address)
{
    return { ntohl (address.sin_addr.s_addr), (int) ntohs (address.sin_port) };
}

// Without a wake-up, a wait must end by itself soon enough for a stop to be seen in time.
int limitedTimeout (int timeoutMs, bool wakeable)
{
    // A negative timeout means wait without end, which poll takes as -1. Without a wake channel, a
    // negative timeout becomes the limit and any other value is cut to it, so 5000 becomes
    // unwokenWaitLimitMs whenever that is smaller.
    if (wakeable)
        return timeoutMs < 0 ? -1 : timeoutMs;

    return timeoutMs < 0 ? Waiter::unwokenWaitLimitMs : juce::jmin (timeoutMs, Waiter::unwokenWaitLimitMs);
}

// Appended to each wake-up failure message, telling the reader of the log that waits are now
// bounded.
const juce::String wakeUpFallback =
    " (stops and wakes are now seen within " + juce::String (Waiter::unwokenWaitLimitMs) + " ms waits)";
} // namespace

// Logs only the first failure of each call name, so a setup that fails on every retry writes to
// the log once. The lock covers only the check and the insert, not the logging.
void SetupFailures::report (const juce::String& call, int systemError)
{
    {
        const juce::ScopedLock sl (lock);
        if (reported.contains (call))
            return;
        reported.add (call);
    }

    juce::Logger::writeToLog ("Sonvale socket setup failed: " + call + ": " + describe (systemError));
}

juce::String SetupFailures::describe (int systemError)
{
    return "error " + juce::String (systemError) + ", " + juce::String (std::system_category().message (systemError));
}

#if JUCE_WINDOWS

// Winsock keeps its error codes apart from errno, so they are read with WSAGetLastError.
int lastError() noexcept { return WSAGetLastError(); }

bool makeExclusive (int socketHandle, SetupFailures& failures)
{
    // The framework marks its sockets reusable, and Windows refuses exclusive use on a reusable
    // socket; without exclusive use another socket could still take the port.
    const auto handle = (SOCKET) socketHandle;
    BOOL reuse = FALSE;
    if (setsockopt (handle, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*> (&reuse), sizeof (reuse)) != 0)
    {
        failures.report ("setsockopt SO_REUSEADDR off", lastError());
        return false;
    }

    BOOL exclusive = TRUE;
    if (setsockopt (handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*> (&exclusive),
                    sizeof (exclusive))
        != 0)
    {
        failures.report ("setsockopt SO_EXCLUSIVEADDRUSE", lastError());
        return false;
    }

    return true;
}

// Each failure here is reported and the socket is still used; nothing is undone.
void prepareBoundSocket (int socketHandle, int receiveBufferBytes, SetupFailures& failures)
{
    const auto handle = (SOCKET) socketHandle;
    u_long nonBlocking = 1;
    if (ioctlsocket (handle, static_cast<long> (FIONBIO), &nonBlocking) != 0)
        failures.report ("ioctlsocket FIONBIO", lastError());

    if (setsockopt (handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*> (&receiveBufferBytes),
                    sizeof (receiveBufferBytes))
        != 0)
        failures.report ("setsockopt SO_RCVBUF", lastError());

    // Otherwise an ICMP "port unreachable" from a phone that went away fails the next read.
    BOOL reportResets = FALSE;
    DWORD returned = 0;
    if (WSAIoctl (handle, SIO_UDP_CONNRESET, &reportResets, sizeof (reportResets), nullptr, 0, &returned, nullptr,
                  nullptr)
        == SOCKET_ERROR)
        failures.report ("WSAIoctl SIO_UDP_CONNRESET", lastError());
}

// Returns the datagram's length, 0 when nothing is waiting, or -1 on any other error, including a
// reset; sender is set only when data was read.
int receiveFrom (int socketHandle, char* buffer, int bufferSize, Endpoint& sender)
{
    sockaddr_in address {};
    int addressLength = sizeof (address);
    const auto length = recvfrom ((SOCKET) socketHandle, buffer, bufferSize, 0, (sockaddr*) &address, &addressLength);

    if (length == SOCKET_ERROR)
    {
        const auto error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK)
            return 0;
        if (error == WSAECONNRESET)
            return -1;
        if (error != WSAEMSGSIZE) // Windows fails a datagram longer than the buffer; the buffer holds its start
            return -1;
        sender = fromSockaddr (address);
        return bufferSize;
    }

    sender = fromSockaddr (address);
    return length;
}

// True only when the whole datagram was accepted; a short send or an error both give false.
bool sendTo (int socketHandle, const void* data, int size, const Endpoint& destination)
{
    const auto address = toSockaddr (destination);
    return sendto ((SOCKET) socketHandle, static_cast<const char*> (data), size, 0, (const sockaddr*) &address,
                   sizeof (address))
           == size;
}

// WSAPoll cannot wait on an event, so a wake is a datagram that a second socket sends to itself.
struct Waiter::Impl
{
    // When refused, no socket is made and the failure is reported as if descriptors ran out,
    // leaving the waiter unable to be woken.
    Impl (SetupFailures& failures, bool refused)
    {
        if (refused)
        {
            failures.report ("socket for the wake-up" + wakeUpFallback, WSAEMFILE);
            return;
        }

        wakeSocket = socket (AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (wakeSocket == INVALID_SOCKET)
        {
            failures.report ("socket for the wake-up" + wakeUpFallback, lastError());
            return;
        }

        // Bound to loopback port 0 so the system picks a free port; getsockname reads that port
        // into wakeAddress, the address wake() sends to.
        auto address = toSockaddr ({ 0x7f000001, 0 });
        int length = sizeof (wakeAddress);
        u_long nonBlocking = 1;
        const char* failedCall = nullptr;

        if (bind (wakeSocket, (sockaddr*) &address, sizeof (address)) != 0)
            failedCall = "bind of the wake-up socket";
        else if (getsockname (wakeSocket, (sockaddr*) &wakeAddress, &length) != 0)
            failedCall = "getsockname of the wake-up socket";
        else if (ioctlsocket (wakeSocket, static_cast<long> (FIONBIO), &nonBlocking) != 0)
            failedCall = "ioctlsocket FIONBIO on the wake-up socket";

        // Any failed step closes the socket and marks it invalid, so canBeWoken is false and waits
        // fall back to the capped timeout.
        if (failedCall != nullptr)
        {
            failures.report (failedCall + wakeUpFallback, lastError());
            closesocket (wakeSocket);
            wakeSocket = INVALID_SOCKET;
        }
    }

    ~Impl()
    {
        if (wakeSocket != INVALID_SOCKET)
            closesocket (wakeSocket);
    }

    bool canBeWoken() const noexcept { return wakeSocket != INVALID_SOCKET; }

    // Empties every queued wake byte, so several wakes end one wait and none end the next. The
    // socket is non-blocking, so recv fails once the queue is empty.
    void drain()
    {
        char scratch[16];
        while (recv (wakeSocket, scratch, (int) sizeof (scratch), 0) > 0)
        {
        }
    }

    SOCKET wakeSocket = INVALID_SOCKET;
    sockaddr_in wakeAddress {};
};

// Returns on data, a wake or the timeout without saying which, so the caller must check for itself
// what happened.
void Waiter::wait (int socketHandle, int timeoutMs)
{
    WSAPOLLFD fds[2] {};
    fds[0].fd = (SOCKET) socketHandle;
    fds[0].events = POLLRDNORM;
    fds[1].fd = impl->wakeSocket;
    fds[1].events = POLLRDNORM;

    const auto wakeable = impl->canBeWoken();
    if (WSAPoll (fds, wakeable ? 2 : 1, limitedTimeout (timeoutMs, wakeable)) > 0 && wakeable
        && (fds[1].revents & POLLRDNORM) != 0)
        impl->drain();
}

// Sends one byte to the wake socket's own address; a failed send is ignored.
void Waiter::wake() noexcept
{
    if (!impl->canBeWoken())
        return;

    const char one = 1;
    sendto (impl->wakeSocket, &one, 1, 0, (const sockaddr*) &impl->wakeAddress, sizeof (impl->wakeAddress));
}

#else

namespace
{
// Reads the current flags and sets them again with flag added. The command pair picks descriptor
// flags (F_GETFD/F_SETFD) or status flags (F_GETFL/F_SETFL).
bool addFlag (int fd, int getCommand, int setCommand, int flag)
{
    const auto flags = fcntl (fd, getCommand);
    return flags >= 0 && fcntl (fd, setCommand, flags | flag) == 0;
}
} // namespace

int lastError() noexcept { return errno; }

// Returns false only when reuse cannot be turned off; a close-on-exec failure is logged but the
// socket is kept.
bool makeExclusive (int socketHandle, SetupFailures& failures)
{
    // The framework marks its datagram sockets reusable, which lets a second instance bind the
    // same port and silently take the phone's traffic; refusing that makes it report the busy port.
    int reuse = 0;
    if (setsockopt (socketHandle, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof (reuse)) != 0)
    {
        failures.report ("setsockopt SO_REUSEADDR off", lastError());
        return false;
    }

    // A program the host starts must not inherit the socket and keep the port after the plug-in is gone.
    if (!addFlag (socketHandle, F_GETFD, F_SETFD, FD_CLOEXEC))
        failures.report ("fcntl FD_CLOEXEC", lastError());

    return true;
}

void prepareBoundSocket (int socketHandle, int receiveBufferBytes, SetupFailures& failures)
{
    // Reads and sends also ask not to block each time, so a refusal here costs nothing but this line.
    if (!addFlag (socketHandle, F_GETFL, F_SETFL, O_NONBLOCK))
        failures.report ("fcntl O_NONBLOCK", lastError());

#    ifdef SO_RCVBUFFORCE
    // A privileged process may go past the system's cap; everyone else gets what the cap allows.
    if (setsockopt (socketHandle, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBufferBytes, sizeof (receiveBufferBytes)) == 0)
        return;
#    endif
    // Reached when SO_RCVBUFFORCE is not defined or was refused.
    if (setsockopt (socketHandle, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof (receiveBufferBytes)) != 0)
        failures.report ("setsockopt SO_RCVBUF", lastError());
}

// Gives the same results as the Windows version, and EINTR counts as nothing waiting. A datagram
// longer than the buffer is cut to the buffer's size, and the bytes kept are reported as its
// length.
int receiveFrom (int socketHandle, char* buffer, int bufferSize, Endpoint& sender)
{
    sockaddr_in address {};
    socklen_t addressLength = sizeof (address);
    const auto length =
        recvfrom (socketHandle, buffer, (size_t) bufferSize, MSG_DONTWAIT, (sockaddr*) &address, &addressLength);

    if (length < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;

    sender = fromSockaddr (address);
    return (int) length;
}

// MSG_NOSIGNAL, where the system has it, keeps a failing send from raising SIGPIPE; MSG_DONTWAIT
// keeps it from blocking on a full buffer.
bool sendTo (int socketHandle, const void* data, int size, const Endpoint& destination)
{
    const auto address = toSockaddr (destination);
#    ifdef MSG_NOSIGNAL
    constexpr int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
#    else
    constexpr int flags = MSG_DONTWAIT;
#    endif
    return sendto (socketHandle, data, (size_t) size, flags, (const sockaddr*) &address, sizeof (address))
           == (ssize_t) size;
}

struct Waiter::Impl
{
    // When refused, no pipe is made and the failure is reported as if descriptors ran out.
    Impl (SetupFailures& failures, bool refused)
    {
        if (refused)
        {
            failures.report ("pipe for the wake-up" + wakeUpFallback, EMFILE);
            return;
        }

        if (pipe (fds) != 0)
        {
            failures.report ("pipe for the wake-up" + wakeUpFallback, lastError());
            // Both ends are marked unused, so canBeWoken is false and the destructor closes
            // nothing.
            fds[0] = fds[1] = -1;
            return;
        }

        // A blocking write end could stall a thread that wakes the loop often while it is busy.
        for (auto fd : fds)
        {
            // Both ends must be non-blocking, since drain reads until a read fails and would hang
            // on an empty blocking pipe. If either end cannot be set, both ends are closed.
            if (!addFlag (fd, F_GETFL, F_SETFL, O_NONBLOCK))
            {
                failures.report ("fcntl O_NONBLOCK on the wake-up pipe" + wakeUpFallback, lastError());
                closeAll();
                return;
            }

            // Close-on-exec is only logged when it fails; the pipe still works.
            if (!addFlag (fd, F_GETFD, F_SETFD, FD_CLOEXEC))
                failures.report ("fcntl FD_CLOEXEC on the wake-up pipe", lastError());
        }
    }

    ~Impl() { closeAll(); }

    // Can run more than once: closed ends are set to -1 and skipped afterwards.
    void closeAll()
    {
        for (auto& fd : fds)
        {
            if (fd >= 0)
                close (fd);
            fd = -1;
        }
    }

    // Checking the read end is enough, since both ends are opened and closed together.
    bool canBeWoken() const noexcept { return fds[0] >= 0; }

    void drain()
    {
        char scratch[16];
        while (read (fds[0], scratch, sizeof (scratch)) > 0)
        {
        }
    }

    int fds[2] { -1, -1 };
};

void Waiter::wait (int socketHandle, int timeoutMs)
{
    pollfd fds[2] {};
    fds[0].fd = socketHandle;
    fds[0].events = POLLIN;
    fds[1].fd = impl->fds[0];
    fds[1].events = POLLIN;

    const auto wakeable = impl->canBeWoken();
    if (poll (fds, wakeable ? 2 : 1, limitedTimeout (timeoutMs, wakeable)) > 0 && wakeable
        && (fds[1].revents & POLLIN) != 0)
        impl->drain();
}

void Waiter::wake() noexcept
{
    if (!impl->canBeWoken())
        return;

    const char one = 1;
    // A full pipe makes the write fail with EAGAIN, which is ignored, since a wake is already
    // pending then.
    [[maybe_unused]] auto written = write (impl->fds[1], &one, 1);
}

#endif

// A positive failingWakeUps makes Impl refuse the wake channel; the waiter then works only with
// capped timeouts.
Waiter::Waiter (SetupFailures& failures) : impl (std::make_unique<Impl> (failures, failingWakeUps.load() > 0)) {}
Waiter::~Waiter() = default;

bool Waiter::canBeWoken() const noexcept { return impl->canBeWoken(); }
} // namespace SocketPlatform
