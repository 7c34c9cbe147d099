// Feeds arbitrary bytes to the update document's evaluation, as the checker does with a download,
// and checks the evaluation's own promises. Deep nesting, broken numbers and malformed UTF-8 are
// the inputs this is for.
#include "UpdateDocument.h"
#include "Utf8Text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

namespace
{
void checkPromises (const SonvaleUpdate::UpdateEvaluation& evaluation)
{
    if (evaluation.updateAvailable && !evaluation.isValid)
        std::abort();

    if (!evaluation.isValid && (evaluation.latestVersion.isNotEmpty() || evaluation.downloadUrl.isNotEmpty()))
        std::abort();

    if (evaluation.isValid && evaluation.downloadUrl.isEmpty())
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // The bytes as the checker hands them over from the network.
    const auto fromBytes = SonvaleUpdate::evaluateUpdateJson (data, size, "1.0.0", "1.0.2");
    checkPromises (fromBytes);

    // Only well-formed UTF-8 without a zero byte can make a valid document.
    const auto wellFormed = Utf8Text::isWellFormed (data, size) && std::memchr (data, 0, size) == nullptr;

    if (fromBytes.isValid && !wellFormed)
        std::abort();

    const auto text = Utf8Text::fromUntrusted (data, size);

    // Well-formed bytes without a zero byte come through unchanged, and read as text they are
    // judged exactly as the bytes were.
    if (wellFormed)
    {
        if (text.getNumBytesAsUTF8() != size || std::memcmp (text.toRawUTF8(), data, size) != 0)
            std::abort();

        const auto fromText = SonvaleUpdate::evaluateUpdateJson (text, "1.0.0", "1.0.2");

        if (fromText.isValid != fromBytes.isValid || fromText.updateAvailable != fromBytes.updateAvailable
            || fromText.latestVersion != fromBytes.latestVersion || fromText.downloadUrl != fromBytes.downloadUrl)
            std::abort();
    }

    checkPromises (SonvaleUpdate::evaluateUpdateJson (text, "1.0.0", "1.0.2"));
    return 0;
}
