// Feeds arbitrary input to the reference receiver's pairing URI parser and stream recorder. The
// first byte picks which, and how the recorder is set up; the rest is a URI, or a series of
// packets: some built intact from the input (so that the reordering and gap logic is reached
// past the CRC), some raw bytes.
#include "PairingUri.h"
#include "StreamRecorder.h"
#include "Utf8Text.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace
{
// Checks each format the recorder begins with and totals the frames it is handed, so record() can
// compare that total with the recorder's own count.
struct CountingSink : StreamRecorder::Sink
{
    void begin (const StreamRecorder::Format& format) override
    {
        if (format.channels < 1 || format.packetFrames < 1)
            std::abort();
    }

    void write (const float*, int frames) override
    {
        if (frames < 0)
            std::abort();

        framesWritten += frames;
    }

    juce::int64 framesWritten = 0;
};

// With withPrefix set, the input follows the scheme and path text, so it reaches the query's
// fields instead of failing on the scheme. A failed parse must leave an error text.
void parseUri (const std::uint8_t* data, std::size_t size, bool withPrefix)
{
    const auto text =
        (withPrefix ? juce::String ("sonvale://pair?") : juce::String()) + Utf8Text::fromUntrusted (data, size);
    juce::String error;

    if (const auto uri = PairingUri::parse (text, error))
    {
        // What parses must write out as a URI that parses to the same fields.
        const auto again = PairingUri::parse (uri->toString(), error);

        if (!again || again->host != uri->host || again->port != uri->port || again->sessionId != uri->sessionId
            || again->token != uri->token)
            std::abort();
    }
    else if (error.isEmpty())
    {
        std::abort();
    }
}

void record (std::uint8_t control, const std::uint8_t* data, std::size_t size)
{
    constexpr juce::uint16 session = 77;
    const auto protocol = (control & 2) != 0 ? 2 : 1;
    // Bit 1 picks protocol 2 and bits 2 and up pick its mode code, 0 to 2; for example, control
    // 0x0e gives protocol 2 and mode (0x0e >> 2) % 3 = 0. Protocol 1 has no mode, so -1.
    const auto modeCode = protocol == 2 ? (control >> 2) % 3 : -1;

    CountingSink sink;
    StreamRecorder recorder ({ session, protocol, modeCode }, &sink);
    double now = 0.0;
    juce::uint32 sequence = 1000;
    std::vector<float> samples (2 * 256, 0.25f);

    for (std::size_t position = 0; position < size;)
    {
        const auto kind = data[position++];

        // A set top bit means raw bytes: the low seven bits give the length, clamped to what is
        // left. For example, kind 0x85 with three bytes left reads three.
        if ((kind & 0x80) != 0)
        {
            const auto length = juce::jmin<std::size_t> (kind & 0x7f, size - position);
            recorder.handlePacket (reinterpret_cast<const char*> (data + position), (int) length, now);
            position += length;
        }
        else if (position + 2 <= size)
        {
            // The step is signed, so byte 0xff moves the sequence back by one, giving reordered
            // and repeated packets.
            sequence += (juce::uint32) (juce::int8) data[position];
            now += data[position + 1];
            position += 2;

            SonvaleWire::AudioPacketHeader header;
            // 3 - protocol swaps 1 and 2, so kind bit 0 sends a packet of the other protocol and
            // bit 1 a packet of another session.
            header.protocol = (kind & 1) != 0 ? 3 - protocol : protocol;
            header.sessionId = (kind & 2) != 0 ? (juce::uint16) (session + 1) : session;
            header.modeCode = (juce::uint16) (protocol == 2 ? modeCode : 0);
            header.sequence = sequence;
            header.sampleRate = 48000;
            header.channels = (kind & 4) != 0 ? 1 : 2;
            header.frames = header.protocol == 1
                                ? 128
                                : SonvaleWire::packetFramesFor (SonvaleWire::modeInForce (header.modeCode), true);
            header.timestamp = sequence;

            auto packet = SonvaleWire::buildAudioPacket (header, samples.data());

            // Bit 3 flips one byte of the built packet; kind 0x38 picks offset 3 * 7 = 21, taken
            // modulo the packet's size.
            if ((kind & 8) != 0 && !packet.empty())
                packet[(size_t) (kind >> 4) * 7 % packet.size()] ^= 0x5a;

            recorder.handlePacket (packet.data(), (int) packet.size(), now);
        }
        else
        {
            // A packet kind without its two bytes of sequence step and time ends the input.
            break;
        }

        recorder.releaseOverdue (now);
    }

    recorder.finish();

    const auto& counters = recorder.getCounters();

    // After finish(), the frames the sink received must equal the recorder's own count.
    if (counters.framesWritten != sink.framesWritten || counters.packets < 0 || counters.lost < 0)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;

    const auto control = data[0];

    // Bit 0 chooses the recorder, which gets the whole control byte for its own bits; otherwise
    // bit 1 chooses the prefix.
    if ((control & 1) == 0)
        parseUri (data + 1, size - 1, (control & 2) != 0);
    else
        record (control, data + 1, size - 1);

    return 0;
}
