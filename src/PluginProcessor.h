/*
 * Declares the plug-in processor. It copies the host's audio into a capture ring while the control
 * session reports streaming as active, and a network loop sends that audio out. The editor reads
 * the connection state, address, token and pairing URI through the plain getters. It starts or
 * stops streaming through setStreaming, which also wakes the network loop.
 */
#pragma once

#include "CaptureRing.h"
#include "ControlSession.h"
#include "NetworkLoop.h"
#include "StreamFormat.h"

#include <juce_audio_processors/juce_audio_processors.h>

class SonvaleProcessor : public juce::AudioProcessor
{
public:
    using ConnectionState = ControlSession::ConnectionState;
    static constexpr auto Waiting = ControlSession::Waiting;
    static constexpr auto Ready = ControlSession::Ready;
    static constexpr auto Streaming = ControlSession::Streaming;

    using AudioQualityMode = SonvaleWire::AudioQualityMode;

    static constexpr int udpPort = SonvaleWire::udpPort;
    static constexpr int ringSize = CaptureRing::ringSize;
    // Set as the session's local address when the processor is built, so the window shows it until
    // a bind succeeds.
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
    // Builds the pairing URI from the session's address, session id and pairing token.
    juce::String getQrPayload() const;

private:
    friend struct SonvaleProcessorTestAccess;

    // Declared before the session, so both exist when the session's constructor is given
    // references to them.
    StreamFormat streamFormat;
    CaptureRing captureRing;
    ControlSession session;
    // Declared last, so that it is destroyed (and its thread stopped) before what it uses.
    NetworkLoop networkThread { session, captureRing, streamFormat };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SonvaleProcessor)
};
