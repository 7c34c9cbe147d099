#include "PhoneFixture.h"

namespace
{
// A loop with no thread and no bound socket, driven step by step.
struct IdleLoop : ::testing::Test
{
    CaptureRing ring;
    StreamFormat format;
    ControlSession session { ring, format, { 4242, "0badf00d" }, "studio" };
    NetworkLoop loop { session, ring, format };
    const Endpoint phone = Endpoint::fromText ("127.0.0.1", 9);

    void handle (const SonvaleWire::Bytes& bytes, double now = 1000.0)
    {
        loop.handleDatagram (bytes.data(), (int) bytes.size(), phone, now);
    }

    void feed (int channels, int frames)
    {
        std::vector<float> samples ((size_t) frames, 0.25f);
        const float* pointers[] = { samples.data(), samples.data() };
        ring.write (pointers, channels, frames);
    }
};
} // namespace

TEST_F (IdleLoop, WaitsForNothingWithoutAStreamAndForTheSilenceDeadlineOrNextPacketWithOne)
{
    EXPECT_LT (loop.nextWaitMs (1000.0), 0) << "no phone: nothing is due";

    handle (SonvaleWire::buildPairRequest (0, ""));
    EXPECT_LT (loop.nextWaitMs (1000.0), 0) << "a Ready phone never times out";

    format.sampleRate = 48000.0;
    handle ({ SonvaleWire::StartStream });
    loop.runStreamingStep (1000.0); // writes the first diagnostics line, so that is not due next

    // 128 stereo frames at 48 kHz take 2.67 ms to arrive.
    EXPECT_EQ (loop.nextWaitMs (1000.0), 3);

    feed (2, 100);
    EXPECT_EQ (loop.nextWaitMs (1000.0), 1) << "28 frames still missing";

    feed (2, 28);
    EXPECT_EQ (loop.nextWaitMs (1000.0), 0) << "a whole packet is ready";

    session.setStreaming (false);
    EXPECT_LT (loop.nextWaitMs (1000.0), 0);
}

TEST_F (IdleLoop, AHostThatStopsCallingBackIsWaitedForLessAndLessOften)
{
    format.sampleRate = 48000.0;
    handle (SonvaleWire::buildPairRequest (0, ""));
    handle ({ SonvaleWire::StartStream });
    loop.runStreamingStep (1000.0);

    int previous = loop.nextWaitMs (1000.0);
    for (int i = 0; i < 3; ++i)
    {
        const auto next = loop.nextWaitMs (1000.0);
        EXPECT_GT (next, previous);
        previous = next;
    }
    EXPECT_LE (previous, 30) << "the back-off stays bounded";

    feed (2, 64);
    EXPECT_LE (loop.nextWaitMs (1000.0), 2) << "fresh audio brings the pace back at once";
}

TEST_F (IdleLoop, SendFailuresAndDroppedBlocksShowInTheDiagnosticsLine)
{
    handle (SonvaleWire::buildPairRequest (0, ""));
    handle ({ SonvaleWire::StartStream });

    while (ring.getFreeSpace() >= 2 * 4096)
        feed (2, 4096);
    feed (2, 4096);
    feed (2, 4096);

    loop.shutdownSocket();
    handle ({ SonvaleWire::KeepAlive });

    const auto line = loop.getDiagnosticsLine (2, 128);
    EXPECT_TRUE (line.endsWith (" sendFailures=1 droppedBlocks=2")) << line;
}
