// Feeds arbitrary bytes to the update document's evaluation, as the checker does with a download,
// and checks the evaluation's own promises. Deep nesting, broken numbers and malformed UTF-8 are
// the inputs this is for.
#include "PluginUpdateChecker.h"
#include "Utf8Text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto text = Utf8Text::fromUntrusted (data, size);

    // Well-formed bytes without a zero byte come through unchanged.
    if (Utf8Text::isWellFormed (data, size) && std::memchr (data, 0, size) == nullptr
        && (text.getNumBytesAsUTF8() != size || std::memcmp (text.toRawUTF8(), data, size) != 0))
        std::abort();

    const auto evaluation = SonvaleUpdate::evaluateUpdateJson (text, "1.0.0", "1.0.2");

    if (evaluation.updateAvailable && !evaluation.isValid)
        std::abort();

    if (!evaluation.isValid && (evaluation.latestVersion.isNotEmpty() || evaluation.downloadUrl.isNotEmpty()))
        std::abort();

    if (evaluation.isValid && evaluation.downloadUrl.isEmpty())
        std::abort();

    return 0;
}
