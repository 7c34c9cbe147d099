// Feeds arbitrary datagrams to the control session and the network loop's datagram handling, and
// to the receiver-side parsers. The first input byte picks the sender, the time step, whether
// some audio is captured first and whether the streaming step runs; the rest is the datagram.
#include "NetworkLoop.h"

#include <cstdint>

namespace
{
struct Harness
{
    CaptureRing ring;
    StreamFormat format;
    ControlSession session { ring, format, { 4242, "0badf00d" }, "fuzz" };

    // Never started and never bound: replies and packets go out from an ephemeral port, and only
    // ever to loopback senders.
    NetworkLoop loop { session, ring, format };

    float left[64] {};
    float right[64] {};
    double now = 0.0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static Harness harness;

    if (size < 1)
        return 0;

    const auto control = data[0];
    const auto* datagram = reinterpret_cast<const char*> (data + 1);
    const auto length = (int) juce::jmin<std::size_t> (size - 1, 1024);

    const Endpoint sender { (control & 1) != 0 ? 0x7f000001u : 0x7f000002u, (control & 2) != 0 ? 50000 : 50001 };
    harness.now += (control & 4) != 0 ? 6000.0 : 1.0;

    if ((control & 8) != 0)
    {
        const float* channels[] = { harness.left, harness.right };
        harness.ring.write (channels, (control & 64) != 0 ? 1 : 2, 64);
    }

    harness.session.applyKeepAliveRule (harness.now);

    if ((control & 32) != 0)
    {
        ControlSession::Replies replies;
        harness.session.handleDatagram (datagram, length, sender, harness.now, replies);
    }
    else
    {
        harness.loop.handleDatagram (datagram, length, sender, harness.now);
    }

    if ((control & 16) != 0 && harness.session.shouldSendAudio())
        harness.loop.runStreamingStep (harness.now);

    harness.loop.nextWaitMs (harness.now);

    SonvaleWire::parseAudioPacket (datagram, length);
    SonvaleWire::parseDiscoverReply (datagram, length);
    SonvaleWire::parseModeAck (datagram, length);
    SonvaleWire::parseKeepAliveReply (datagram, length);
    return 0;
}
