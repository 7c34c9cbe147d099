#pragma once

#include <juce_core/juce_core.h>

// Judging the update document: pure functions of their arguments, with no input, output, state or
// lock, safe on any thread.
namespace SonvaleUpdate
{
// The host name is a deployment value, set through the CMake cache variable SONVALE_PRODUCT_WEBSITE_HOST.
extern const juce::String productWebsiteHost;
extern const juce::String productWebsiteUrl;
extern const juce::String updateDocumentUrl;

constexpr juce::int64 automaticCheckIntervalMs = 86400000;

// The document is one flat object; anything nested deeper than this is refused.
constexpr int maxNestingDepth = 8;

struct UpdateEvaluation
{
    bool isValid = false;
    bool updateAvailable = false;
    juce::String latestVersion;
    juce::String downloadUrl;
};

bool isSemanticVersionGreater (const juce::String& candidate, const juce::String& reference);
bool isAutomaticCheckDue (juce::int64 lastCheckTimeMs, juce::int64 nowMs);
UpdateEvaluation evaluateUpdateJson (const juce::String& jsonText, const juce::String& currentVersion,
                                     const juce::String& dismissedVersion);

// The same evaluation of the document's bytes as they came from the network: bytes that are not
// well-formed UTF-8 make the document invalid.
UpdateEvaluation evaluateUpdateJson (const void* utf8, size_t numBytes, const juce::String& currentVersion,
                                     const juce::String& dismissedVersion);
} // namespace SonvaleUpdate
