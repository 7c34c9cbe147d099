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

namespace SocketPlatform
{
namespace
{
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
} // namespace

#if JUCE_WINDOWS

void makeExclusive (int socketHandle)
{
    // The framework marks its sockets reusable, and Windows refuses exclusive use on a reusable
    // socket; without exclusive use another socket could still take the port.
    const auto handle = (SOCKET) socketHandle;
    BOOL reuse = FALSE;
    setsockopt (handle, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*> (&reuse), sizeof (reuse));
    BOOL exclusive = TRUE;
    setsockopt (handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*> (&exclusive),
                sizeof (exclusive));
}

void prepareBoundSocket (int socketHandle, int receiveBufferBytes)
{
    const auto handle = (SOCKET) socketHandle;
    u_long nonBlocking = 1;
    ioctlsocket (handle, static_cast<long> (FIONBIO), &nonBlocking);
    setsockopt (handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*> (&receiveBufferBytes),
                sizeof (receiveBufferBytes));

    // Otherwise an ICMP "port unreachable" from a phone that went away fails the next read.
    BOOL reportResets = FALSE;
    DWORD returned = 0;
    WSAIoctl (handle, SIO_UDP_CONNRESET, &reportResets, sizeof (reportResets), nullptr, 0, &returned, nullptr, nullptr);
}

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
    Impl()
    {
        wakeSocket = socket (AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        auto address = toSockaddr ({ 0x7f000001, 0 });
        bind (wakeSocket, (sockaddr*) &address, sizeof (address));
        int length = sizeof (wakeAddress);
        getsockname (wakeSocket, (sockaddr*) &wakeAddress, &length);
        u_long nonBlocking = 1;
        ioctlsocket (wakeSocket, static_cast<long> (FIONBIO), &nonBlocking);
    }

    ~Impl() { closesocket (wakeSocket); }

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

Waiter::Waiter() : impl (std::make_unique<Impl>()) {}
Waiter::~Waiter() = default;

void Waiter::wait (int socketHandle, int timeoutMs)
{
    WSAPOLLFD fds[2] {};
    fds[0].fd = (SOCKET) socketHandle;
    fds[0].events = POLLRDNORM;
    fds[1].fd = impl->wakeSocket;
    fds[1].events = POLLRDNORM;

    if (WSAPoll (fds, 2, timeoutMs < 0 ? -1 : timeoutMs) > 0 && (fds[1].revents & POLLRDNORM) != 0)
        impl->drain();
}

void Waiter::wake() noexcept
{
    const char one = 1;
    sendto (impl->wakeSocket, &one, 1, 0, (const sockaddr*) &impl->wakeAddress, sizeof (impl->wakeAddress));
}

#else

void makeExclusive (int socketHandle)
{
    // The framework marks its datagram sockets reusable, which lets a second instance bind the
    // same port and silently take the phone's traffic; refusing that makes it report the busy port.
    int reuse = 0;
    setsockopt (socketHandle, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof (reuse));

    // A program the host starts must not inherit the socket and keep the port after the plug-in is gone.
    fcntl (socketHandle, F_SETFD, fcntl (socketHandle, F_GETFD) | FD_CLOEXEC);
}

void prepareBoundSocket (int socketHandle, int receiveBufferBytes)
{
    fcntl (socketHandle, F_SETFL, fcntl (socketHandle, F_GETFL) | O_NONBLOCK);

#    ifdef SO_RCVBUFFORCE
    // A privileged process may go past the system's cap; everyone else gets what the cap allows.
    if (setsockopt (socketHandle, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBufferBytes, sizeof (receiveBufferBytes)) == 0)
        return;
#    endif
    setsockopt (socketHandle, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof (receiveBufferBytes));
}

int receiveFrom (int socketHandle, char* buffer, int bufferSize, Endpoint& sender)
{
    sockaddr_in address {};
    socklen_t addressLength = sizeof (address);
    const auto length = recvfrom (socketHandle, buffer, (size_t) bufferSize, 0, (sockaddr*) &address, &addressLength);

    if (length < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;

    sender = fromSockaddr (address);
    return (int) length;
}

bool sendTo (int socketHandle, const void* data, int size, const Endpoint& destination)
{
    const auto address = toSockaddr (destination);
#    ifdef MSG_NOSIGNAL
    constexpr int flags = MSG_NOSIGNAL;
#    else
    constexpr int flags = 0;
#    endif
    return sendto (socketHandle, data, (size_t) size, flags, (const sockaddr*) &address, sizeof (address))
           == (ssize_t) size;
}

struct Waiter::Impl
{
    Impl()
    {
        if (pipe (fds) == 0)
            for (auto fd : fds)
                fcntl (fd, F_SETFL, fcntl (fd, F_GETFL) | O_NONBLOCK);
    }

    ~Impl()
    {
        for (auto fd : fds)
            if (fd >= 0)
                close (fd);
    }

    void drain()
    {
        char scratch[16];
        while (read (fds[0], scratch, sizeof (scratch)) > 0)
        {
        }
    }

    int fds[2] { -1, -1 };
};

Waiter::Waiter() : impl (std::make_unique<Impl>()) {}
Waiter::~Waiter() = default;

void Waiter::wait (int socketHandle, int timeoutMs)
{
    pollfd fds[2] {};
    fds[0].fd = socketHandle;
    fds[0].events = POLLIN;
    fds[1].fd = impl->fds[0];
    fds[1].events = POLLIN;

    if (poll (fds, 2, timeoutMs < 0 ? -1 : timeoutMs) > 0 && (fds[1].revents & POLLIN) != 0)
        impl->drain();
}

void Waiter::wake() noexcept
{
    const char one = 1;
    [[maybe_unused]] auto written = write (impl->fds[1], &one, 1);
}

#endif
} // namespace SocketPlatform
