#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <vector>

class SonvaleProcessor : public juce::AudioProcessor
{
public:
    enum ConnectionState : juce::int32
    {
        Waiting = 0,
        Ready = 1,
        Streaming = 2
    };

    enum AudioQualityMode : juce::int32
    {
        Low = 0,
        Normal = 1,
        Lossless = 2
    };

    static constexpr int udpPort = 49320;
    static constexpr int ringSize = 192000;
    static inline const juce::String portInUseText{"Port in use!"};

    SonvaleProcessor();
    ~SonvaleProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) noexcept override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    int getConnectionState() const;
    void setStreaming (bool shouldStream);
    juce::String getLocalIpAddress() const;
    juce::String getPairingToken() const;
    juce::String getQrPayload() const;

    // How the pairing address is picked among the machine's interfaces; a pure function of the
    // listed address texts so that it can be checked without real interfaces.
    struct LocalAddressChoice
    {
        juce::String selected;
        juce::String logLine;
    };

    static int scoreLocalAddress (const juce::String& addressText);
    static LocalAddressChoice chooseLocalAddress (const juce::StringArray& addressTexts,
                                                  const juce::String& fallbackAddress);

    class NetworkThread : public juce::Thread
    {
    public:
        explicit NetworkThread (SonvaleProcessor& processorToServe);
        ~NetworkThread() override;

        void run() override;
        void triggerStop();

    private:
        SonvaleProcessor& owner;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NetworkThread)
    };

private:
    friend struct SonvaleProcessorTestAccess;

    void drawCredentials();
    void bindAndChooseAddress();

    // Only the reader may move the read position safely, so resets asked for on the host or
    // message thread are carried out by the network thread before it next reads.
    void requestFifoReset() noexcept;
    void discardBufferedAudio() noexcept;
    void applyRequestedFifoReset() noexcept;

    juce::DatagramSocket socket{true};
    NetworkThread networkThread{*this};

    std::atomic<ConnectionState> connectionState{Waiting};
    std::atomic<bool> streamingActive{false};
    juce::String peerAddress;
    int peerPort = 0;
    double lastPeerContactMs = 0.0;
    juce::CriticalSection peerLock;

    juce::String localAddress;
    juce::String pairingToken;

    juce::AbstractFifo audioFifo{ringSize};
    std::vector<float> audioRing;
    std::atomic<bool> fifoResetRequested{false};

    std::atomic<juce::uint32> packetSequence{0};
    std::atomic<juce::uint16> sessionId{0};
    std::atomic<double> sampleRate{44100.0};
    std::atomic<int> numChannels{2};
    std::atomic<int> blockSize{0};
    std::atomic<juce::uint64> samplesProcessed{0};
    std::atomic<AudioQualityMode> activeQualityMode{Normal};
    std::atomic<bool> modeNegotiated{false};
    int packetsSinceDiagnostics = 0;
    double lastDiagnosticsMs = 0.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SonvaleProcessor)
};
