#include "PluginProcessor.h"
#include "LocalAddress.h"
#include "PluginEditor.h"

SonvaleProcessor::SonvaleProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      session (captureRing, streamFormat, ControlSession::Credentials::draw(), juce::SystemStats::getComputerName())
{
    // Shown until the port is ours; the chosen address replaces it as soon as the bind succeeds,
    // at once or, while another instance holds the port, at one of the later tries.
    session.setLocalAddress (portInUseText);
    networkThread.startServing();
}

SonvaleProcessor::~SonvaleProcessor() { networkThread.stopServing(); }

const juce::String SonvaleProcessor::getName() const { return "Sonvale"; }

void SonvaleProcessor::prepareToPlay (double newSampleRate, int samplesPerBlock)
{
    // The reset is asked for first, so that a reader that sees the new rate also sees the request.
    captureRing.requestReset();
    streamFormat.sampleRate = newSampleRate;
    streamFormat.blockSize = samplesPerBlock;
    networkThread.wake();
}

void SonvaleProcessor::releaseResources() {}

void SonvaleProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) noexcept
{
    juce::ScopedNoDenormals noDenormals;

    const auto channels = buffer.getNumChannels();
    const auto frames = buffer.getNumSamples();

    // Samples of the old layout must never be read with the new channel count: the reset request
    // comes before the first block of the new layout, and the reader checks for it after reading.
    if (channels != streamFormat.numChannels.load (std::memory_order_relaxed))
        captureRing.requestReset();

    // Stored before the block is committed to the ring, whose commit publishes it to a reader that
    // reads the block; a reader that reads no block needs only the value: relaxed is enough.
    streamFormat.numChannels.store (channels, std::memory_order_relaxed);

    // Only this thread writes the count and readers need just its value: relaxed, and no locked add.
    const auto processed = streamFormat.samplesProcessed.load (std::memory_order_relaxed);
    streamFormat.samplesProcessed.store (processed + (juce::uint64) juce::jmax (0, frames), std::memory_order_relaxed);

    // The flag only gates capture; the ring's positions publish what is written: relaxed is enough.
    if (session.isStreamingActive())
        captureRing.write (buffer.getArrayOfReadPointers(), channels, frames);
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
// Hosts list the single program by this name; a program without one fails the format's conformance check.
const juce::String SonvaleProcessor::getProgramName (int) { return "Default"; }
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

int SonvaleProcessor::getConnectionState() const { return session.getConnectionState(); }

void SonvaleProcessor::setStreaming (bool shouldStream)
{
    session.setStreaming (shouldStream);
    networkThread.wake();
}

juce::String SonvaleProcessor::getLocalIpAddress() const { return session.getLocalAddress(); }
juce::String SonvaleProcessor::getPairingToken() const { return session.getPairingToken(); }

juce::String SonvaleProcessor::getQrPayload() const
{
    return LocalAddress::makePairingUri (session.getLocalAddress(), session.getSessionId(), session.getPairingToken());
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new SonvaleProcessor(); }
