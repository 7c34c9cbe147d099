#pragma once

#include "PairingUri.h"
#include "SonvaleWireCore.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <variant>

// sonvale-listen's command line: the options, their checks, the usage text and the exit codes.
namespace ListenCommandLine
{
constexpr int exitOk = 0;
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;
constexpr int exitNoAnswer = 3;
constexpr int exitRefused = 4;

constexpr double defaultDeviceRate = 48000.0;
constexpr int defaultCallbackFrames = 256;
constexpr double largestClockPpm = 100000.0;

struct Options
{
    std::optional<PairingUri> uri;
    juce::String discoverHost;
    int port = SonvaleWire::udpPort;
    int mode = -1;
    juce::File out, packetLog, report;
    double seconds = 0.0;
    double timeoutSeconds = 5.0;

    bool play = false;
    bool listDevices = false;
    juce::String device;
    double fixedDelayMs = 0.0; // 0: adaptive
    juce::File playTo;
    double clockPpm = 0.0;
    int callbackFrames = defaultCallbackFrames;
    double deviceRate = defaultDeviceRate;

    bool plays() const noexcept { return play || playTo != juce::File(); }
};

struct Failure
{
    int exitCode = exitFailure;
    juce::String message;
};

void printUsage();

// Parses the command line; a failure carries the one-line message to print.
std::variant<Options, Failure> parseOptions (int argc, char** argv);
} // namespace ListenCommandLine
