/*
 * Parses and prints pairing URIs. parse checks the fixed prefix and splits the rest on '&' into
 * key=value fields, keeping the first value of a repeated key. It then requires all five keys and
 * validates each value. On failure it returns nothing and sets error to a short reason; on success
 * it clears error. toString writes the fields back in a fixed order with v=1.
 */
#include "PairingUri.h"

namespace
{
const juce::String uriPrefix { "sonvale://pair?" };

// The pairing request has room for 8 token bytes, so a longer token could never be presented.
constexpr int maxTokenCharacters = 8;

// An empty text is not decimal, so empty fields fail their checks.
bool isDecimal (const juce::String& text) { return text.isNotEmpty() && text.containsOnly ("0123456789"); }
} // namespace

std::optional<PairingUri> PairingUri::parse (const juce::String& text, juce::String& error)
{
    const auto failure = [&error] (const juce::String& reason)
    {
        error = reason;
        return std::optional<PairingUri>();
    };

    if (!text.startsWith (uriPrefix))
        return failure ("it does not begin with \"" + uriPrefix + "\"");

    juce::StringPairArray fields;
    // Empty pieces, as from "&&" or a trailing '&', are skipped.
    for (auto& pair : juce::StringArray::fromTokens (text.substring (uriPrefix.length()), "&", ""))
    {
        if (pair.isEmpty())
            continue;

        if (!pair.containsChar ('='))
            return failure ("field \"" + pair + "\" has no value");

        // The key ends at the first '=', and the value keeps any further '=' characters.
        const auto key = pair.upToFirstOccurrenceOf ("=", false, false);
        // Later duplicates are ignored: "port=1&port=2" gives port 1.
        if (!fields.containsKey (key))
            fields.set (key, pair.fromFirstOccurrenceOf ("=", false, false));
    }

    for (auto* key : { "v", "host", "port", "session", "token" })
        if (!fields.containsKey (key))
            return failure ("missing " + juce::String (key));

    if (fields["v"] != "1")
        return failure ("unsupported version " + fields["v"].quoted());

    PairingUri uri;
    uri.host = fields["host"];
    if (uri.host.isEmpty() || uri.host.containsAnyOf (" \t/?#"))
        return failure ("bad host " + uri.host.quoted());

    const auto port = fields["port"];
    // The five-digit cap comes before getIntValue's range check. "00080" still passes and is read
    // as 80.
    if (!isDecimal (port) || port.length() > 5 || port.getIntValue() < 1 || port.getIntValue() > 65535)
        return failure ("bad port " + port.quoted());
    uri.port = port.getIntValue();

    const auto session = fields["session"];
    // Unlike the port, session 0 is accepted.
    if (!isDecimal (session) || session.length() > 5 || session.getIntValue() > 65535)
        return failure ("bad session " + session.quoted());
    uri.sessionId = (juce::uint16) session.getIntValue();

    uri.token = fields["token"];
    // The token is taken as written, without any percent-decoding.
    if (uri.token.isEmpty() || uri.token.length() > maxTokenCharacters
        || !uri.token.containsOnly ("0123456789abcdefABCDEFghijklmnopqrstuvwxyzGHIJKLMNOPQRSTUVWXYZ-_.~"))
        return failure ("bad token " + uri.token.quoted() + " (1 to 8 letters or digits)");

    error.clear();
    return uri;
}

juce::String PairingUri::toString() const
{
    return uriPrefix + "v=1&host=" + host + "&port=" + juce::String (port) + "&session=" + juce::String (sessionId)
           + "&token=" + token;
}
