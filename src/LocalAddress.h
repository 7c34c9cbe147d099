#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

// Which of the machine's addresses the phone is told to reach, and the pairing URI that carries
// it. The choice is a pure function of the listed address texts, so it can be checked without
// real interfaces.
namespace LocalAddress
{
struct Choice
{
    juce::String selected;
    juce::String logLine;
};

int score (const juce::String& addressText);

// The highest score wins and, among equal scores, the address listed first; with nothing usable
// the fallback stands in.
Choice choose (const juce::StringArray& addressTexts, const juce::String& fallbackAddress);

// The machine's IPv4 addresses as texts, in the order the system lists them.
juce::StringArray listCandidates();

// The address a host would fall back to when no candidate is usable (IPv6 admitted).
juce::String systemFallback();

// Follows the machine's interfaces over time: the choice is made again only when the list of
// candidates changed, and reported only when the chosen address changed.
class Tracker
{
public:
    // The new choice when it differs from the last one reported (the first call always reports),
    // else nothing. The fallback is asked for only when the candidates changed.
    std::optional<Choice> update (const juce::StringArray& candidates,
                                  const std::function<juce::String()>& fallbackAddress);

private:
    std::optional<juce::StringArray> lastCandidates;
    std::optional<juce::String> lastSelected;
};

juce::String makePairingUri (const juce::String& address, juce::uint16 sessionId, const juce::String& token);
} // namespace LocalAddress
