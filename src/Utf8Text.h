#pragma once

#include <juce_core/juce_core.h>

// Turning bytes from outside (the network, the command line) into text. The framework's string
// walks UTF-8 by its lead bytes alone, so a malformed sequence near the end of a string makes it
// read and copy past the terminator: bytes are checked here before they ever become a juce::String.
namespace Utf8Text
{
// The length (1 to 4) of the well-formed UTF-8 sequence that starts at bytes, or 0 when none does:
// no overlong forms, no surrogates, nothing past U+10FFFF, no sequence cut off by the end.
int sequenceLength (const juce::uint8* bytes, size_t available) noexcept;

bool isWellFormed (const void* data, size_t size) noexcept;

// Every byte that starts no well-formed sequence becomes U+FFFD; a zero byte ends the text.
juce::String fromUntrusted (const void* data, size_t size);
} // namespace Utf8Text
