#pragma once

#include "CaptureRing.h"
#include "SonvaleWire.h"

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

    using AudioQualityMode = SonvaleWire::AudioQualityMode;

    static constexpr int udpPort = SonvaleWire::udpPort;
    static constexpr int ringSize = CaptureRing::ringSize;
    static inline const juce::String portInUseText { "Port in use!" };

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
        struct Datagram
        {
            juce::String host;
            int port = 0;
            SonvaleWire::Bytes bytes;
        };

        // What handling one received datagram produced: the replies to send and whether the rest
        // of the pass (streaming and sleep) is skipped, as after a refused pairing.
        struct DatagramOutcome
        {
            std::vector<Datagram> replies;
            bool endsPass = false;
        };

        explicit NetworkThread (SonvaleProcessor& processorToServe);
        ~NetworkThread() override;

        void run() override;
        void triggerStop();

        DatagramOutcome handleDatagram (const char* data, int size, const juce::String& senderAddress, int senderPort,
                                        double now);
        void applyKeepAliveRule (double now);

        // Sends up to four packets of buffered audio; true when less than a packet's worth was left.
        bool runStreamingStep (double now);

    private:
        static constexpr double peerSilenceTimeoutMs = 5000.0;
        static constexpr double diagnosticsIntervalMs = 2000.0;
        static constexpr int maxPacketsPerPass = 4;

        bool isPeer (const juce::String& address, int port) const;
        void handlePairRequest (const char* data, int size, const juce::String& senderAddress, int senderPort,
                                double now, DatagramOutcome& outcome);
        void handleStartStream (const juce::String& senderAddress, int senderPort, double now);
        void handleDisconnect (const juce::String& senderAddress, int senderPort, double now);
        void handleKeepAlive (const juce::String& senderAddress, int senderPort, double now, DatagramOutcome& outcome);
        void handleDiscover (const juce::String& senderAddress, int senderPort, DatagramOutcome& outcome);
        void handleModeChange (const char* data, int size, const juce::String& senderAddress, int senderPort,
                               DatagramOutcome& outcome);
        void sendModeAck (const juce::String& host, int port, juce::uint32 requestId, bool accepted,
                          AudioQualityMode mode, SonvaleWire::AudioWireFormat format, juce::uint8 status,
                          DatagramOutcome& outcome);
        void writeDiagnosticsLine (AudioQualityMode mode, int channels, int packetFrames);

        SonvaleProcessor& owner;
        std::vector<float> packetSamples;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NetworkThread)
    };

private:
    friend struct SonvaleProcessorTestAccess;

    void drawCredentials();
    void bindAndChooseAddress();

    juce::DatagramSocket socket { true };
    NetworkThread networkThread { *this };

    std::atomic<ConnectionState> connectionState { Waiting };
    std::atomic<bool> streamingActive { false };
    juce::String peerAddress;
    int peerPort = 0;
    double lastPeerContactMs = 0.0;
    juce::CriticalSection peerLock;

    juce::String localAddress;
    juce::String pairingToken;

    CaptureRing captureRing;

    std::atomic<juce::uint32> packetSequence { 0 };
    std::atomic<juce::uint16> sessionId { 0 };
    std::atomic<double> sampleRate { 44100.0 };
    std::atomic<int> numChannels { 2 };
    std::atomic<int> blockSize { 0 };
    std::atomic<juce::uint64> samplesProcessed { 0 };
    std::atomic<AudioQualityMode> activeQualityMode { SonvaleWire::Normal };
    std::atomic<bool> modeNegotiated { false };
    int packetsSinceDiagnostics = 0;
    double lastDiagnosticsMs = 0.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SonvaleProcessor)
};
