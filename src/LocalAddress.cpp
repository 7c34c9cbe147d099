/*
 * Ranks the machine's IPv4 address texts by prefix, picks the best one, or a fallback when none is
 * usable, and builds the pairing URI. Tracker wraps choose() so a changed choice is reported only
 * when the candidate list or the pick actually changes.
 */
#include "LocalAddress.h"

#include "SonvaleWire.h"

namespace LocalAddress
{
namespace
{
// Lower than any score score() returns, so the first address listed always becomes best, even an
// unusable one.
constexpr int noAddressScore = -1001;
}

int score (const juce::String& address)
{
    // A colon marks IPv6; a negative best makes choose() use the fallback.
    if (address.isEmpty() || address == "0.0.0.0" || address == "127.0.0.1" || address.contains (":"))
        return -1000;

    if (address.startsWith ("169.254."))
        return -200;

    // 700 beats 600, so these subnets win over any other 192.168. address.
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

Choice choose (const juce::StringArray& addressTexts, const juce::String& fallbackAddress)
{
    juce::StringArray candidates;
    juce::String best;
    int bestScore = noAddressScore;

    for (auto& address : addressTexts)
    {
        auto addressScore = score (address);
        candidates.add (address + " score=" + juce::String (addressScore));

        // Strictly greater, so among equal scores the earlier address stays.
        if (addressScore > bestScore)
        {
            bestScore = addressScore;
            best = address;
        }
    }

    if (addressTexts.isEmpty() || bestScore < 0 || best.isEmpty())
        best = fallbackAddress;

    return { best, "Sonvale local IPv4 candidates: " + candidates.joinIntoString (", ") + " | selected=" + best
                       + " | hotspot hint: allow DAW/Sonvale through Windows Firewall on Private/Public networks if "
                         "pairing fails." };
}

juce::StringArray listCandidates()
{
    juce::StringArray addressTexts;
    for (auto& address : juce::IPAddress::getAllAddresses (false))
        addressTexts.add (address.toString());
    return addressTexts;
}

juce::String systemFallback() { return juce::IPAddress::getLocalAddress (true).toString(); }

std::optional<Choice> Tracker::update (const juce::StringArray& candidates,
                                       const std::function<juce::String()>& fallbackAddress)
{
    // Returning here means the fallback function is never called for an unchanged list.
    if (lastCandidates.has_value() && *lastCandidates == candidates)
        return std::nullopt;

    lastCandidates = candidates;
    auto choice = choose (candidates, fallbackAddress());

    // A new list that yields the same address is not reported again.
    if (lastSelected.has_value() && *lastSelected == choice.selected)
        return std::nullopt;

    lastSelected = choice.selected;
    return choice;
}

juce::String makePairingUri (const juce::String& address, juce::uint16 sessionId, const juce::String& token)
{
    return "sonvale://pair?v=1&host=" + address + "&port=" + juce::String (SonvaleWire::udpPort)
           + "&session=" + juce::String ((int) sessionId) + "&token=" + token;
}
} // namespace LocalAddress
