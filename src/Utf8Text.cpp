/*
 * Checks UTF-8 one sequence at a time. sequenceLength judges the sequence at one position.
 * isWellFormed walks a buffer with it and fails at the first bad sequence. fromUntrusted walks the
 * same way but swaps each bad byte for U+FFFD and stops at a zero byte, so only checked bytes
 * reach juce::String::fromUTF8.
 */
#include "Utf8Text.h"

namespace Utf8Text
{
int sequenceLength (const juce::uint8* bytes, size_t available) noexcept
{
    if (available == 0)
        return 0;

    const auto lead = bytes[0];

    if (lead < 0x80)
        return 1;

    // The range allowed for the second byte narrows for the leads whose shortest forms would be
    // overlong, surrogates or beyond U+10FFFF.
    int length = 0;
    juce::uint8 secondLow = 0x80, secondHigh = 0xbf;

    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
        length = 3;
    else if (lead >= 0xf0 && lead <= 0xf4)
        length = 4;
    else
        return 0;

    // These leads would allow overlong, surrogate or too-large forms. For example E0 80 would
    // spell a code point below U+0800 in three bytes, so E0 needs A0 to BF; ED A0 would start a
    // surrogate, and F4 90 would go past U+10FFFF.
    if (lead == 0xe0)
        secondLow = 0xa0;
    else if (lead == 0xed)
        secondHigh = 0x9f;
    else if (lead == 0xf0)
        secondLow = 0x90;
    else if (lead == 0xf4)
        secondHigh = 0x8f;

    // The size test comes first, so bytes[1] is never read when the sequence is cut off.
    if (available < (size_t) length || bytes[1] < secondLow || bytes[1] > secondHigh)
        return 0;

    for (int i = 2; i < length; ++i)
        if ((bytes[i] & 0xc0) != 0x80)
            return 0;

    return length;
}

bool isWellFormed (const void* data, size_t size) noexcept
{
    const auto* bytes = static_cast<const juce::uint8*> (data);

    for (size_t position = 0; position < size;)
    {
        const auto length = sequenceLength (bytes + position, size - position);

        if (length == 0)
            return false;

        position += (size_t) length;
    }

    return true;
}

juce::String fromUntrusted (const void* data, size_t size)
{
    static constexpr juce::uint8 replacement[] = { 0xef, 0xbf, 0xbd };

    const auto* bytes = static_cast<const juce::uint8*> (data);
    juce::MemoryOutputStream checked (size + 8);

    for (size_t position = 0; position < size && bytes[position] != 0;)
    {
        const auto length = sequenceLength (bytes + position, size - position);

        if (length == 0)
        {
            checked.write (replacement, sizeof (replacement));
            // Stepping one byte resynchronises on the next one, so C3 41 becomes U+FFFD followed
            // by 'A'.
            ++position;
        }
        else
        {
            checked.write (bytes + position, (size_t) length);
            position += (size_t) length;
        }
    }

    return juce::String::fromUTF8 (static_cast<const char*> (checked.getData()), (int) checked.getDataSize());
}
} // namespace Utf8Text
