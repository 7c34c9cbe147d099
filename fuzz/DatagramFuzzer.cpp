// Feeds arbitrary datagrams to the plug-in's control handling and to the receiver-side parsers.
// The first input byte picks the sender and whether some audio is captured and streamed first;
// the rest is the datagram.
#include "ProcessorAccess.h"

#include <cstdint>
#include <memory>

namespace
{
struct Harness
{
    Harness()
    {
        // Holding the port keeps the processor's own thread from starting, so this is the only
        // thread that touches its state.
        squatter.bindToPort (SonvaleProcessor::udpPort, "127.0.0.1");
        processor = std::make_unique<SonvaleProcessor>();
        processor->prepareToPlay (48000.0, 64);
        block.setSize (2, 64);
        block.clear();
    }

    juce::DatagramSocket squatter;
    std::unique_ptr<SonvaleProcessor> processor;
    juce::AudioBuffer<float> block;
    juce::MidiBuffer midi;
    double now = 0.0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static Harness harness;

    if (size < 1)
        return 0;

    const auto control = data[0];
    const auto* datagram = reinterpret_cast<const char*> (data + 1);
    const auto length = (int) juce::jmin<std::size_t> (size - 1, 1024);

    auto& processor = *harness.processor;
    auto& thread = SonvaleProcessorTestAccess::networkThread (processor);
    const juce::String sender = (control & 1) != 0 ? "127.0.0.1" : "10.1.2.3";
    const int port = (control & 2) != 0 ? 50000 : 50001;
    harness.now += (control & 4) != 0 ? 6000.0 : 1.0;

    if ((control & 8) != 0)
        processor.processBlock (harness.block, harness.midi);

    thread.applyKeepAliveRule (harness.now);
    thread.handleDatagram (datagram, length, sender, port, harness.now);

    if ((control & 16) != 0)
        thread.runStreamingStep (harness.now);

    SonvaleWire::parseAudioPacket (datagram, length);
    SonvaleWire::parseDiscoverReply (datagram, length);
    SonvaleWire::parseModeAck (datagram, length);
    SonvaleWire::parseKeepAliveReply (datagram, length);
    return 0;
}
