#pragma once

#include <juce_core/juce_core.h>

// An IPv4 address and UDP port as the socket reports them: compared and copied without text or
// allocation, so that a flood of datagrams costs no more than reading them.
struct Endpoint
{
    juce::uint32 address = 0; // host byte order: 127.0.0.1 is 0x7f000001
    int port = 0;

    static Endpoint fromText (const juce::String& dottedAddress, int portNumber)
    {
        const juce::IPAddress ip (dottedAddress);
        return { ((juce::uint32) ip.address[0] << 24) | ((juce::uint32) ip.address[1] << 16)
                     | ((juce::uint32) ip.address[2] << 8) | (juce::uint32) ip.address[3],
                 portNumber };
    }

    juce::String addressText() const
    {
        return juce::String ((address >> 24) & 0xff) + "." + juce::String ((address >> 16) & 0xff) + "."
               + juce::String ((address >> 8) & 0xff) + "." + juce::String (address & 0xff);
    }

    bool isSet() const noexcept { return port > 0; }
    bool operator== (const Endpoint& other) const noexcept { return address == other.address && port == other.port; }
    bool operator!= (const Endpoint& other) const noexcept { return !(*this == other); }
};
