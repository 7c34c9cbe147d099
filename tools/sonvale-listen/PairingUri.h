#pragma once

#include <juce_core/juce_core.h>

#include <optional>

// What the plug-in's QR code carries: sonvale://pair?v=1&host=H&port=P&session=S&token=T.
struct PairingUri
{
    juce::String host;
    int port = 0;
    juce::uint16 sessionId = 0;
    juce::String token;

    // Nothing, with the reason in error, when the text is not a usable pairing URI.
    static std::optional<PairingUri> parse (const juce::String& text, juce::String& error);
    juce::String toString() const;
};
