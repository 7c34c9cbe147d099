#include "UpdateDocument.h"

// No exception ever leaves the parser: its errors come back through the handler below.
#define JSON_NOEXCEPTION 1
#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <string>

namespace SonvaleUpdate
{
const juce::String productWebsiteHost { SONVALE_PRODUCT_WEBSITE_HOST };
const juce::String productWebsiteUrl { "https://" + productWebsiteHost };
const juce::String updateDocumentUrl { productWebsiteUrl + "/plugin-version.json" };
} // namespace SonvaleUpdate

namespace
{
using VersionParts = std::array<int, 3>;

const juce::Identifier enabledKey { "enabled" };
const juce::Identifier latestVersionKey { "latestVersion" };
const juce::Identifier downloadUrlKey { "downloadUrl" };

bool parseSemanticVersion (const juce::String& text, VersionParts& parts)
{
    parts = { 0, 0, 0 };

    const auto tokens = juce::StringArray::fromTokens (text.trim(), ".", "");

    if (tokens.isEmpty() || tokens.size() > (int) parts.size())
        return false;

    for (int i = 0; i < tokens.size(); ++i)
    {
        const auto token = tokens[i].trim();

        if (token.isEmpty())
            return false;

        // Accumulated with an overflow check rather than read with getIntValue, which wraps modulo
        // 2^32 and would read 4294967297 as 1.
        juce::int64 value = 0;

        for (auto p = token.getCharPointer(); !p.isEmpty(); ++p)
        {
            const auto c = *p;

            if (!juce::CharacterFunctions::isDigit (c))
                return false;

            value = value * 10 + (c - '0');

            if (value > std::numeric_limits<int>::max())
                return false;
        }

        parts[(size_t) i] = (int) value;
    }

    return true;
}

juce::String valueAsString (const juce::DynamicObject& object, const juce::Identifier& key)
{
    // A missing key reads as void, like a JSON null.
    const auto& value = object.getProperty (key);

    if (value.isVoid() || value.isUndefined())
        return {};

    return value.toString().trim();
}

juce::String fallbackIfInvalidUrl (const juce::String& candidate, const juce::String& fallback)
{
    const auto trimmed = candidate.trim();

    if (trimmed.startsWithIgnoreCase ("https://") || trimmed.startsWithIgnoreCase ("http://"))
        return trimmed;

    return fallback;
}

// Collects the members of the top-level object as the framework's values, while the library checks
// that the whole text is well-formed JSON in well-formed UTF-8. Parsing stops at the first level
// nested deeper than the limit, so no depth costs more than a counter.
class TopLevelMembers final : public nlohmann::json_sax<nlohmann::json>
{
public:
    static bool read (const void* utf8, size_t numBytes, juce::DynamicObject& object)
    {
        TopLevelMembers members (object);
        const auto* begin = static_cast<const char*> (utf8);

        // The library reads a zero byte as the end of the input, which would let anything follow it.
        if (std::memchr (begin, 0, numBytes) != nullptr)
            return false;

        return nlohmann::json::sax_parse (begin, begin + numBytes, &members) && members.numbersReadAsWritten();
    }

    bool null() override { return value (juce::var()); }
    bool boolean (bool b) override { return value (b); }

    // Integers arrive without their text; within the digit limit they always read back as written.
    bool number_integer (number_integer_t n) override
    {
        if (n <= -largestIntegerPart || n >= largestIntegerPart)
            return false;

        const auto fitsInInt = n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max();
        return value (fitsInInt ? juce::var ((int) n) : juce::var ((juce::int64) n));
    }

    bool number_unsigned (number_unsigned_t n) override
    {
        return n < (number_unsigned_t) largestIntegerPart && number_integer ((number_integer_t) n);
    }

    bool number_float (number_float_t n, const string_t& text) override
    {
        if (!withinDigitLimits (text))
            return false;

        const juce::var parsed (n);
        return value (parsed, parsed.toString().toStdString() == text);
    }

    bool string (string_t& text) override { return value (juce::String::fromUTF8 (text.data(), (int) text.size())); }
    bool binary (binary_t&) override { return false; }

    bool start_object (std::size_t) override
    {
        if (depth == 0)
            isObject = true;

        return enter (new juce::DynamicObject());
    }

    bool start_array (std::size_t) override { return depth > 0 && enter (juce::Array<juce::var>()); }

    bool key (string_t& name) override
    {
        if (depth == 1)
            currentKey = juce::String::fromUTF8 (name.data(), (int) name.size());

        return true;
    }

    bool end_object() override { return leave(); }
    bool end_array() override { return leave(); }
    bool parse_error (std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    explicit TopLevelMembers (juce::DynamicObject& objectToFill) : object (objectToFill) {}

    // Only members of the top-level object are kept; a later duplicate wins.
    bool value (const juce::var& v, bool readAsWritten = true)
    {
        if (depth == 0)
            return false; // the document is not an object

        if (depth == 1)
        {
            object.setProperty (currentKey, v);
            readAsWrittenByKey[currentKey] = readAsWritten;
        }

        return true;
    }

    bool enter (const juce::var& container)
    {
        if (!value (container) && depth > 0)
            return false;

        return ++depth <= SonvaleUpdate::maxNestingDepth;
    }

    bool leave()
    {
        --depth;
        return true;
    }

    // A number under these keys is read as its text: one that the parsed value does not give back
    // as written (1.50, 1e1) was read as some other number, and the document does not say what it
    // seems to.
    bool numbersReadAsWritten() const
    {
        for (const auto* key : { &enabledKey, &latestVersionKey })
            if (const auto found = readAsWrittenByKey.find (key->toString()); found != readAsWrittenByKey.end())
                if (!found->second)
                    return false;

        return isObject;
    }

    // A version document needs no more than 18 integer digits or 4 exponent digits; longer numbers
    // are refused anywhere in it.
    static bool withinDigitLimits (const std::string& text)
    {
        const auto exponent = text.find_first_of ("eE");
        const auto mantissa = text.substr (0, exponent);
        const auto integerDigits = mantissa.substr (0, mantissa.find ('.'));

        if (integerDigits.size() - (integerDigits.rfind ('-', 0) == 0 ? 1 : 0) > maxIntegerDigits)
            return false;

        if (exponent == std::string::npos)
            return true;

        const auto digits = text.find_first_of ("0123456789", exponent);
        const auto significant = text.find_first_not_of ('0', digits);
        return significant == std::string::npos || text.size() - significant <= maxExponentDigits;
    }

    static constexpr size_t maxIntegerDigits = 18;
    static constexpr size_t maxExponentDigits = 4;
    static constexpr number_integer_t largestIntegerPart = 1000000000000000000; // 10^18: 19 digits

    juce::DynamicObject& object;
    std::map<juce::String, bool> readAsWrittenByKey;
    juce::String currentKey;
    int depth = 0;
    bool isObject = false;
};
} // namespace

namespace SonvaleUpdate
{
bool isSemanticVersionGreater (const juce::String& candidate, const juce::String& reference)
{
    VersionParts candidateParts, referenceParts;

    if (!parseSemanticVersion (candidate, candidateParts) || !parseSemanticVersion (reference, referenceParts))
        return false;

    return candidateParts > referenceParts;
}

bool isAutomaticCheckDue (juce::int64 lastCheckTimeMs, juce::int64 nowMs)
{
    return lastCheckTimeMs <= 0 || nowMs - lastCheckTimeMs >= automaticCheckIntervalMs;
}

UpdateEvaluation evaluateUpdateJson (const juce::String& jsonText, const juce::String& currentVersion,
                                     const juce::String& dismissedVersion)
{
    return evaluateUpdateJson (jsonText.toRawUTF8(), jsonText.getNumBytesAsUTF8(), currentVersion, dismissedVersion);
}

UpdateEvaluation evaluateUpdateJson (const void* utf8, size_t numBytes, const juce::String& currentVersion,
                                     const juce::String& dismissedVersion)
{
    UpdateEvaluation evaluation;
    juce::DynamicObject object;

    if (!TopLevelMembers::read (utf8, numBytes, object))
        return evaluation;

    auto enabled = true;

    const auto& enabledValue = object.getProperty (enabledKey);

    if (!enabledValue.isVoid() && !enabledValue.isUndefined())
        enabled = (bool) enabledValue;

    const auto latestVersion = valueAsString (object, latestVersionKey);
    VersionParts parts;

    if (latestVersion.isEmpty() || !parseSemanticVersion (latestVersion, parts)
        || !parseSemanticVersion (currentVersion, parts))
        return evaluation;

    evaluation.isValid = true;
    evaluation.latestVersion = latestVersion;
    evaluation.downloadUrl = fallbackIfInvalidUrl (valueAsString (object, downloadUrlKey), productWebsiteUrl);

    if (!enabled)
        return evaluation;

    // Compared as text: dismissing 2.0 does not hide an offer written 2.0.0.
    if (evaluation.latestVersion == dismissedVersion.trim())
        return evaluation;

    evaluation.updateAvailable = isSemanticVersionGreater (evaluation.latestVersion, currentVersion);
    return evaluation;
}
} // namespace SonvaleUpdate
