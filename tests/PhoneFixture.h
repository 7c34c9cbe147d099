#pragma once

#include "TestSupport.h"

#include <optional>

// A phone's UDP socket on loopback: sends to the plug-in's port and waits, with a bound, for what
// comes back.
struct Phone
{
    explicit Phone (const juce::String& localAddress = "127.0.0.1") : socket (false), address (localAddress)
    {
        bound = socket.bindToPort (0, localAddress);
    }

    void send (const SonvaleWire::Bytes& bytes)
    {
        socket.write ("127.0.0.1", SonvaleProcessor::udpPort, bytes.data(), (int) bytes.size());
    }

    void send (std::initializer_list<int> bytes)
    {
        SonvaleWire::Bytes datagram;
        for (auto b : bytes)
            datagram.push_back ((char) b);
        send (datagram);
    }

    std::optional<SonvaleWire::Bytes> receive (int timeoutMs = 1000)
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        for (;;)
        {
            const auto left = (int) (deadline - juce::Time::getMillisecondCounterHiRes());
            if (left <= 0 || socket.waitUntilReady (true, left) != 1)
                return std::nullopt;

            char buffer[4096];
            juce::String sender;
            int senderPort = 0;
            const auto length = socket.read (buffer, (int) sizeof (buffer), false, sender, senderPort);
            if (length > 0)
                return SonvaleWire::Bytes (buffer, buffer + length);
        }
    }

    // The next datagram whose first byte is the given type, skipping audio and anything else.
    std::optional<SonvaleWire::Bytes> receiveType (int type, int timeoutMs = 1000)
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (auto bytes = receive ((int) (deadline - juce::Time::getMillisecondCounterHiRes())))
            if (!bytes->empty() && (juce::uint8) (*bytes)[0] == type)
                return bytes;

        return std::nullopt;
    }

    std::optional<SonvaleWire::ParsedAudioPacket> receiveAudio (SonvaleWire::Bytes& storage, int timeoutMs = 1000)
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (auto bytes = receive ((int) (deadline - juce::Time::getMillisecondCounterHiRes())))
        {
            storage = *bytes;
            if (auto packet = SonvaleWire::parseAudioPacket (storage.data(), (int) storage.size()))
                return packet;
        }

        return std::nullopt;
    }

    // Empties the socket, so that the next receive sees only what comes after.
    void drain()
    {
        while (receive (20))
        {
        }
    }

    int port() const { return socket.getBoundPort(); }

    juce::DatagramSocket socket;
    juce::String address;
    bool bound = false;
};

// A running processor, answering on port 49320 inside the tests' private network namespace.
struct LiveProcessor : ::testing::Test
{
    using Access = SonvaleProcessorTestAccess;

    SonvaleProcessor processor;
    Phone phone;

    void SetUp() override
    {
        ASSERT_TRUE (Access::isNetworkThreadRunning (processor)) << "port 49320 is taken";
        ASSERT_TRUE (phone.bound);
    }

    juce::uint16 session() const { return Access::sessionId (processor); }
    juce::String token() const { return processor.getPairingToken(); }

    void pair (Phone& who)
    {
        who.send (SonvaleWire::buildPairRequest (session(), token()));
        auto reply = who.receiveType (SonvaleWire::PairReply);
        ASSERT_TRUE (reply.has_value());
        ASSERT_EQ (*reply, SonvaleWire::Bytes ({ 2, 1 }));
    }

    bool stateBecomes (int state) const
    {
        return waitFor ([&] { return processor.getConnectionState() == state; });
    }

    // One keep-alive round trip: the plug-in handled everything this phone sent before it.
    std::optional<SonvaleWire::KeepAliveReplyFields> keepAlive (Phone& who)
    {
        who.send ({ SonvaleWire::KeepAlive });
        if (auto reply = who.receiveType (SonvaleWire::KeepAliveReply))
            return SonvaleWire::parseKeepAliveReply (reply->data(), (int) reply->size());
        return std::nullopt;
    }

    // prepareToPlay, then wait until the network thread has carried out the reset it asks for, so
    // that audio fed afterwards is not swept away by it.
    void prepare (double sampleRate, int blockSize)
    {
        processor.prepareToPlay (sampleRate, blockSize);
        ASSERT_TRUE (waitFor ([this] { return !Access::isFifoResetPending (processor); }));
    }

    void feed (int channels, int frames, float base)
    {
        auto block = makeNumberedBlock (channels, frames, base);
        juce::MidiBuffer midi;
        processor.processBlock (block, midi);
    }
};
