#include "PluginProcessor.h"
#include "PluginEditor.h"

#if JUCE_WINDOWS
#    include <winsock2.h>
#else
#    include <sys/socket.h>
#endif

namespace
{
constexpr int noAddressScore = -1001;

// The framework marks its datagram sockets reusable, which on most systems lets a second instance
// bind the same port and silently take the phone's traffic; refusing that makes the second
// instance report the busy port instead.
void makeSocketExclusive (juce::DatagramSocket& socket)
{
    int reuse = 0;
    setsockopt (socket.getRawSocketHandle(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*> (&reuse),
                sizeof (reuse));
}
} // namespace

SonvaleProcessor::SonvaleProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    audioRing.assign ((size_t) ringSize, 0.0f);
    drawCredentials();
    bindAndChooseAddress();
}

SonvaleProcessor::~SonvaleProcessor()
{
    networkThread.triggerStop();
    networkThread.stopThread (2000);
    socket.shutdown();
}

void SonvaleProcessor::drawCredentials()
{
    auto& random = juce::Random::getSystemRandom();
    sessionId = (juce::uint16) random.nextInt (65535);

    juce::String token;
    for (int i = 0; i < 8; ++i)
        token += juce::String::toHexString (random.nextInt (16));

    pairingToken = token;
}

void SonvaleProcessor::bindAndChooseAddress()
{
    makeSocketExclusive (socket);

    if (!socket.bindToPort (udpPort, "0.0.0.0"))
    {
        localAddress = portInUseText;
        return;
    }

    juce::StringArray addressTexts;
    for (auto& address : juce::IPAddress::getAllAddresses (false))
        addressTexts.add (address.toString());

    auto choice = chooseLocalAddress (addressTexts, juce::IPAddress::getLocalAddress (true).toString());
    juce::Logger::writeToLog (choice.logLine);
    localAddress = choice.selected;

    networkThread.startThread();
}

int SonvaleProcessor::scoreLocalAddress (const juce::String& address)
{
    if (address.isEmpty() || address == "0.0.0.0" || address == "127.0.0.1" || address.contains (":"))
        return -1000;

    if (address.startsWith ("169.254."))
        return -200;

    if (address.startsWith ("192.168.43.") || address.startsWith ("192.168.137.") || address.startsWith ("172.20.10."))
        return 700;

    if (address.startsWith ("192.168."))
        return 600;

    if (address.startsWith ("172."))
    {
        auto fields = juce::StringArray::fromTokens (address, ".", "");
        if (fields.size() >= 2)
        {
            auto second = fields[1].getIntValue();
            if (second >= 16 && second <= 31)
                return 580;
        }
    }

    if (address.startsWith ("10."))
        return 560;

    if (address.startsWith ("100.64."))
        return 420;

    return 100;
}

SonvaleProcessor::LocalAddressChoice SonvaleProcessor::chooseLocalAddress (const juce::StringArray& addressTexts,
                                                                           const juce::String& fallbackAddress)
{
    juce::StringArray candidates;
    juce::String best;
    int bestScore = noAddressScore;

    for (auto& address : addressTexts)
    {
        auto score = scoreLocalAddress (address);
        candidates.add (address + " score=" + juce::String (score));

        if (score > bestScore)
        {
            bestScore = score;
            best = address;
        }
    }

    if (addressTexts.isEmpty() || bestScore < 0 || best.isEmpty())
        best = fallbackAddress;

    return {best, "Sonvale local IPv4 candidates: " + candidates.joinIntoString (", ") + " | selected=" + best
                      + " | hotspot hint: allow DAW/Sonvale through Windows Firewall on Private/Public networks if "
                        "pairing fails."};
}

const juce::String SonvaleProcessor::getName() const { return "Sonvale"; }

void SonvaleProcessor::prepareToPlay (double newSampleRate, int samplesPerBlock)
{
    sampleRate = newSampleRate;
    blockSize = samplesPerBlock;
    requestFifoReset();
}

void SonvaleProcessor::releaseResources() {}

void SonvaleProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) noexcept
{
    juce::ScopedNoDenormals noDenormals;

    const auto channels = buffer.getNumChannels();
    const auto frames = buffer.getNumSamples();

    numChannels = channels;
    samplesProcessed += (juce::uint64) juce::jmax (0, frames);

    if (!streamingActive)
        return;

    const auto total = channels * frames;
    if (total <= 0 || audioFifo.getFreeSpace() < total)
        return;

    int start1, size1, start2, size2;
    audioFifo.prepareToWrite (total, start1, size1, start2, size2);
    if (size1 + size2 != total)
        return;

    const auto* const* source = buffer.getArrayOfReadPointers();
    auto* ring = audioRing.data();
    int i = 0;

    for (int frame = 0; frame < frames; ++frame)
        for (int channel = 0; channel < channels; ++channel, ++i)
            ring[i < size1 ? start1 + i : start2 + (i - size1)] = source[channel][frame];

    audioFifo.finishedWrite (total);
}

double SonvaleProcessor::getTailLengthSeconds() const { return 0.0; }
bool SonvaleProcessor::acceptsMidi() const { return false; }
bool SonvaleProcessor::producesMidi() const { return false; }
bool SonvaleProcessor::isMidiEffect() const { return false; }
juce::AudioProcessorEditor* SonvaleProcessor::createEditor() { return new SonvaleEditor (*this); }
bool SonvaleProcessor::hasEditor() const { return true; }
int SonvaleProcessor::getNumPrograms() { return 1; }
int SonvaleProcessor::getCurrentProgram() { return 0; }
void SonvaleProcessor::setCurrentProgram (int) {}
const juce::String SonvaleProcessor::getProgramName (int) { return {}; }
void SonvaleProcessor::changeProgramName (int, const juce::String&) {}
void SonvaleProcessor::getStateInformation (juce::MemoryBlock&) {}
void SonvaleProcessor::setStateInformation (const void*, int) {}

bool SonvaleProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();

    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;

    return layouts.getMainInputChannelSet() == output;
}

int SonvaleProcessor::getConnectionState() const { return (int) connectionState.load(); }

void SonvaleProcessor::setStreaming (bool shouldStream)
{
    // Holding the peer lock makes the test and the stores one step against the network thread's
    // handlers, so a Disconnect cannot slip in between and leave Streaming with no peer.
    const juce::ScopedLock sl (peerLock);

    if (connectionState == Waiting)
        return;

    // Asked for before the flags change, so the network thread never reads what was buffered
    // before this start.
    if (shouldStream)
        requestFifoReset();

    streamingActive = shouldStream;
    connectionState = shouldStream ? Streaming : Ready;
}

juce::String SonvaleProcessor::getLocalIpAddress() const { return localAddress; }
juce::String SonvaleProcessor::getPairingToken() const { return pairingToken; }

juce::String SonvaleProcessor::getQrPayload() const
{
    return "sonvale://pair?v=1&host=" + localAddress + "&port=49320&session=" + juce::String ((int) sessionId.load())
           + "&token=" + pairingToken;
}

void SonvaleProcessor::requestFifoReset() noexcept { fifoResetRequested = true; }

void SonvaleProcessor::discardBufferedAudio() noexcept
{
    // Skipping the read position up to the writer's never races with a write in progress: that
    // block simply lands after the skip.
    audioFifo.finishedRead (audioFifo.getNumReady());
}

void SonvaleProcessor::applyRequestedFifoReset() noexcept
{
    if (fifoResetRequested.exchange (false))
        discardBufferedAudio();
}

SonvaleProcessor::NetworkThread::NetworkThread (SonvaleProcessor& processorToServe)
    : juce::Thread ("SonvaleNetworkThread"), owner (processorToServe)
{
}

SonvaleProcessor::NetworkThread::~NetworkThread() { stopThread (2000); }

void SonvaleProcessor::NetworkThread::triggerStop() { signalThreadShouldExit(); }

void SonvaleProcessor::NetworkThread::run()
{
    while (!threadShouldExit())
    {
        owner.applyRequestedFifoReset();
        wait (5);
    }
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new SonvaleProcessor(); }
