#include "PluginUpdateChecker.h"
#include "Utf8Text.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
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

const juce::String lastCheckKey { "lastUpdateCheckTimestamp" };
const juce::String dismissedVersionKey { "dismissedUpdateVersion" };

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

// Reads a whole document once before the framework's parser sees it, and refuses anything that is
// not well-formed JSON: that parser recurses once per nesting level with no limit, and reads some
// malformed numbers (a minus sign before any character, digits past 64 bits) as other numbers.
// It also keeps the text of every number held by a member of the top-level object.
class DocumentCheck
{
public:
    using NumberTexts = std::map<std::string, std::string>;

    static bool isWellFormed (const juce::String& text, NumberTexts& topLevelNumbers)
    {
        DocumentCheck check (text.toRawUTF8(), text.getNumBytesAsUTF8(), topLevelNumbers);

        if (!check.value (0, nullptr))
            return false;

        check.skipWhitespace();
        return check.position == check.end;
    }

private:
    DocumentCheck (const char* text, size_t size, NumberTexts& numbers)
        : position (reinterpret_cast<const juce::uint8*> (text)), end (position + size), topLevelNumbers (numbers)
    {
    }

    void skipWhitespace() noexcept
    {
        while (position < end && (*position == ' ' || *position == '\t' || *position == '\n' || *position == '\r'))
            ++position;
    }

    bool next (char expected) noexcept
    {
        if (position == end || *position != (juce::uint8) expected)
            return false;

        ++position;
        return true;
    }

    bool word (const char* expected) noexcept
    {
        const auto length = std::strlen (expected);

        if ((size_t) (end - position) < length || std::memcmp (position, expected, length) != 0)
            return false;

        position += length;
        return true;
    }

    bool digits() noexcept
    {
        const auto* start = position;

        while (position < end && *position >= '0' && *position <= '9')
            ++position;

        return position != start;
    }

    bool value (int depth, std::string* numberText)
    {
        skipWhitespace();

        if (position == end)
            return false;

        switch (*position)
        {
            case '{':
                return depth < SonvaleUpdate::maxNestingDepth && object (depth + 1);
            case '[':
                return depth < SonvaleUpdate::maxNestingDepth && array (depth + 1);
            case '"':
                return string (nullptr);
            case 't':
                return word ("true");
            case 'f':
                return word ("false");
            case 'n':
                return word ("null");
            default:
                return number (numberText);
        }
    }

    bool object (int depth)
    {
        ++position;
        skipWhitespace();

        if (next ('}'))
            return true;

        for (;;)
        {
            skipWhitespace();
            std::string key, numberText;

            if (!string (&key))
                return false;

            skipWhitespace();

            if (!next (':') || !value (depth, &numberText))
                return false;

            // A later duplicate wins, as it does in the parsed object.
            if (depth == 1)
            {
                if (numberText.empty())
                    topLevelNumbers.erase (key);
                else
                    topLevelNumbers[key] = numberText;
            }

            skipWhitespace();

            if (next ('}'))
                return true;

            if (!next (','))
                return false;
        }
    }

    bool array (int depth)
    {
        ++position;
        skipWhitespace();

        if (next (']'))
            return true;

        for (;;)
        {
            if (!value (depth, nullptr))
                return false;

            skipWhitespace();

            if (next (']'))
                return true;

            if (!next (','))
                return false;
        }
    }

    bool number (std::string* text)
    {
        const auto* start = position;
        next ('-');
        const auto* integerStart = position;

        if (!next ('0') && !digits())
            return false;

        // The framework's parser gathers the integer part in 64 bits without a check, so more
        // digits than always fit there would overflow it.
        if (position - integerStart > maxIntegerDigits)
            return false;

        if (next ('.') && !digits())
            return false;

        if (next ('e') || next ('E'))
        {
            if (!next ('+'))
                next ('-');

            while (position + 1 < end && *position == '0' && position[1] >= '0' && position[1] <= '9')
                ++position;

            // Its exponent is gathered in an int, also without a check.
            const auto* exponentStart = position;

            if (!digits() || position - exponentStart > maxExponentDigits)
                return false;
        }

        if (text != nullptr)
            text->assign (reinterpret_cast<const char*> (start), (size_t) (position - start));

        return true;
    }

    bool hexUnit (juce::uint32& unit) noexcept
    {
        if (end - position < 4)
            return false;

        unit = 0;

        for (int i = 0; i < 4; ++i)
        {
            const auto digit = juce::CharacterFunctions::getHexDigitValue (*position++);

            if (digit < 0)
                return false;

            unit = (unit << 4) | (juce::uint32) digit;
        }

        return true;
    }

    // An escaped code point; a surrogate must come as a proper pair.
    bool escapedCodePoint (juce::uint32& codePoint) noexcept
    {
        if (!hexUnit (codePoint) || (codePoint >= 0xdc00 && codePoint <= 0xdfff))
            return false;

        if (codePoint < 0xd800 || codePoint > 0xdbff)
            return true;

        juce::uint32 low = 0;

        if (!word ("\\u") || !hexUnit (low) || low < 0xdc00 || low > 0xdfff)
            return false;

        codePoint = 0x10000 + ((codePoint - 0xd800) << 10) + (low - 0xdc00);
        return true;
    }

    bool string (std::string* decoded)
    {
        if (!next ('"'))
            return false;

        while (position < end)
        {
            const auto c = *position;

            if (c == '"')
            {
                ++position;
                return true;
            }

            if (c < 0x20)
                return false;

            if (c == '\\')
            {
                ++position;

                if (position == end)
                    return false;

                const auto escape = *position++;
                juce::uint32 codePoint = 0;

                switch (escape)
                {
                    case '"':
                        codePoint = '"';
                        break;
                    case '\\':
                        codePoint = '\\';
                        break;
                    case '/':
                        codePoint = '/';
                        break;
                    case 'b':
                        codePoint = '\b';
                        break;
                    case 'f':
                        codePoint = '\f';
                        break;
                    case 'n':
                        codePoint = '\n';
                        break;
                    case 'r':
                        codePoint = '\r';
                        break;
                    case 't':
                        codePoint = '\t';
                        break;
                    case 'u':
                        if (!escapedCodePoint (codePoint))
                            return false;
                        break;
                    default:
                        return false;
                }

                if (decoded != nullptr)
                    appendUtf8 (*decoded, codePoint);

                continue;
            }

            const auto length = Utf8Text::sequenceLength (position, (size_t) (end - position));

            if (length == 0)
                return false;

            if (decoded != nullptr)
                decoded->append (reinterpret_cast<const char*> (position), (size_t) length);

            position += length;
        }

        return false;
    }

    static void appendUtf8 (std::string& out, juce::uint32 codePoint)
    {
        char bytes[4];
        const auto length = juce::CharPointer_UTF8::getBytesRequiredFor ((juce::juce_wchar) codePoint);
        juce::CharPointer_UTF8 writer (bytes);
        writer.write ((juce::juce_wchar) codePoint);
        out.append (bytes, length);
    }

    static constexpr int maxIntegerDigits = 18;
    static constexpr int maxExponentDigits = 4;

    const juce::uint8* position;
    const juce::uint8* const end;
    NumberTexts& topLevelNumbers;
};

// A number is read as its text: one that the parsed value does not give back as that text was
// read as some other number, and the document does not say what it seems to.
bool numbersReadAsWritten (const juce::DynamicObject& object, const DocumentCheck::NumberTexts& numbers,
                           std::initializer_list<const juce::Identifier*> keys)
{
    for (const auto* key : keys)
    {
        const auto written = numbers.find (key->toString().toStdString());

        if (written != numbers.end() && object.getProperty (*key).toString().toStdString() != written->second)
            return false;
    }

    return true;
}

// A stored time that is not a finite number in range (a hand-edited file) counts as never checked.
juce::int64 toCheckTime (double storedValue)
{
    if (!std::isfinite (storedValue) || std::abs (storedValue) >= 9.0e18)
        return 0;

    return (juce::int64) storedValue;
}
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
    UpdateEvaluation evaluation;
    DocumentCheck::NumberTexts numbers;

    if (!DocumentCheck::isWellFormed (jsonText, numbers))
        return evaluation;

    const auto parsed = juce::JSON::parse (jsonText);
    const auto* object = parsed.getDynamicObject();

    if (object == nullptr || !numbersReadAsWritten (*object, numbers, { &enabledKey, &latestVersionKey }))
        return evaluation;

    auto enabled = true;

    const auto& enabledValue = object->getProperty (enabledKey);

    if (!enabledValue.isVoid() && !enabledValue.isUndefined())
        enabled = (bool) enabledValue;

    const auto latestVersion = valueAsString (*object, latestVersionKey);
    VersionParts parts;

    if (latestVersion.isEmpty() || !parseSemanticVersion (latestVersion, parts)
        || !parseSemanticVersion (currentVersion, parts))
        return evaluation;

    evaluation.isValid = true;
    evaluation.latestVersion = latestVersion;
    evaluation.downloadUrl = fallbackIfInvalidUrl (valueAsString (*object, downloadUrlKey), productWebsiteUrl);

    if (!enabled)
        return evaluation;

    // Compared as text: dismissing 2.0 does not hide an offer written 2.0.0.
    if (evaluation.latestVersion == dismissedVersion.trim())
        return evaluation;

    evaluation.updateAvailable = isSemanticVersionGreater (evaluation.latestVersion, currentVersion);
    return evaluation;
}
} // namespace SonvaleUpdate

// One download of the document, on a thread of its own. The thread keeps the download alive, so a
// checker that is destroyed while the network hangs can walk away from it at once: the download
// then ends when its request does, touching nothing but itself. Redirects are followed here rather
// than by the platform, so that none leads from https back to plain http.
class PluginUpdateChecker::Download : public std::enable_shared_from_this<Download>
{
public:
    // Downloads left behind may outlive every checker. When the module is unloaded or the process
    // ends, the registry stops them and waits for them (bounded), so that none runs on into code
    // or data that is gone.
    class Registry
    {
    public:
        static Registry& get()
        {
            static Registry registry;
            return registry;
        }

        ~Registry()
        {
            {
                const juce::ScopedLock sl (lock);

                for (auto* download : running)
                {
                    download->abandoned = true;
                    download->cancelRequest();
                }
            }

            const auto giveUpAt = juce::Time::getMillisecondCounterHiRes() + threadStopWaitMs;

            while (count() > 0 && juce::Time::getMillisecondCounterHiRes() < giveUpAt)
                emptied.wait (20);
        }

        void add (Download& download)
        {
            const juce::ScopedLock sl (lock);
            running.insert (&download);
        }

        void remove (Download& download)
        {
            const juce::ScopedLock sl (lock);
            running.erase (&download);

            if (running.empty())
                emptied.signal();
        }

        int count() const
        {
            const juce::ScopedLock sl (lock);
            return (int) running.size();
        }

    private:
        Registry() = default;

        juce::CriticalSection lock;
        std::set<Download*> running;
        juce::WaitableEvent emptied;
    };

    Download (juce::String url, double deadline) : address (std::move (url)), deadlineMs (deadline) {}

    static bool start (const std::shared_ptr<Download>& download)
    {
        return juce::Thread::launch ([download] { download->run(); });
    }

    // Until the download ends, the deadline passes or the waiting thread is asked to exit; true
    // when the download ended.
    bool waitUntilEnded (juce::Thread& waiter)
    {
        for (;;)
        {
            if (ended)
                return true;

            const auto remainingMs = deadlineMs - juce::Time::getMillisecondCounterHiRes();

            if (waiter.threadShouldExit() || remainingMs <= 0.0)
                return false;

            wakeUp.wait ((int) std::ceil (remainingMs));
        }
    }

    void wake() { wakeUp.signal(); }

    // Stops the download as soon as the platform allows. Cancelling a request can itself block
    // on some platforms until the connection attempt gives up, so it happens on a thread of its own.
    void abandon()
    {
        abandoned = true;
        juce::Thread::launch ([self = shared_from_this()] { self->cancelRequest(); });
    }

    // Valid once the download has ended.
    bool succeeded() const noexcept { return ok; }
    const juce::MemoryBlock& getDocument() const noexcept { return document; }

private:
    void run()
    {
        juce::Thread::setCurrentThreadName ("SonvaleUpdateDownload");
        Registry::get().add (*this);
        ok = fetch();
        releaseRequest();
        Registry::get().remove (*this);
        ended = true;
        wakeUp.signal();
    }

    bool shouldStop() const { return abandoned || juce::Time::getMillisecondCounterHiRes() >= deadlineMs; }

    bool fetch()
    {
        auto url = address;
        auto wasHttps = isHttps (url);

        for (int redirects = 0;; ++redirects)
        {
            auto* stream = openRequest (url);

            if (stream == nullptr || !stream->connect (nullptr) || stream->isError() || shouldStop())
                return false;

            const auto statusCode = stream->getStatusCode();
            const auto headers = stream->getResponseHeaders();

            if (isRedirect (statusCode))
            {
                url = resolveRedirect (url, headers["Location"]);

                if (redirects == maxRedirects || !(isHttps (url) || (!wasHttps && isHttp (url))))
                    return false;

                wasHttps = wasHttps || isHttps (url);
                continue;
            }

            if (!(statusCode == 0 || (statusCode >= 200 && statusCode <= 299)))
                return false;

            return readDocument (*stream, headers["Content-Length"].trim());
        }
    }

    bool readDocument (juce::WebInputStream& stream, const juce::String& declaredLength)
    {
        // Some platforms report a connection closed early as the normal end of the body, so a body
        // shorter than the length the server declared is caught here.
        juce::int64 expectedBytes = -1;

        if (declaredLength.isNotEmpty())
        {
            if (!declaredLength.containsOnly ("0123456789") || declaredLength.length() > 9)
                return false;

            expectedBytes = declaredLength.getLargeIntValue();

            if (expectedBytes > maxDocumentBytes)
                return false;
        }

        char buffer[1024];

        while (!shouldStop())
        {
            const auto bytesRead = stream.read (buffer, (int) sizeof (buffer));

            if (bytesRead <= 0)
                break;

            document.append (buffer, (size_t) bytesRead);

            if (document.getSize() > (size_t) maxDocumentBytes)
                return false;
        }

        // A transfer cut off by an error, a cancel or the deadline leaves a partial body.
        return !stream.isError() && !shouldStop()
               && (expectedBytes < 0 || (juce::int64) document.getSize() == expectedBytes);
    }

    juce::WebInputStream* openRequest (const juce::String& url)
    {
        const juce::ScopedLock sl (requestLock);

        if (abandoned)
            return nullptr;

        request = std::make_unique<juce::WebInputStream> (juce::URL (url), false);
        request->withConnectionTimeout (connectionTimeoutMs).withNumRedirectsToFollow (0);
        return request.get();
    }

    void releaseRequest()
    {
        const juce::ScopedLock sl (requestLock);
        request.reset();
    }

    void cancelRequest()
    {
        const juce::ScopedLock sl (requestLock);

        if (request != nullptr)
            request->cancel();
    }

    static bool isHttps (const juce::String& url) { return url.startsWithIgnoreCase ("https://"); }
    static bool isHttp (const juce::String& url) { return url.startsWithIgnoreCase ("http://"); }

    static bool isRedirect (int statusCode)
    {
        return statusCode == 301 || statusCode == 302 || statusCode == 303 || statusCode == 307 || statusCode == 308;
    }

    // The address a Location header leads to from url: absolute, or relative to url's scheme,
    // host or folder. Empty when there is none.
    static juce::String resolveRedirect (const juce::String& url, const juce::String& location)
    {
        const auto target = location.trim();
        const auto schemeEnd = url.indexOf ("://");

        if (target.isEmpty() || schemeEnd < 0)
            return {};

        const auto schemeLength = target.indexOfChar (':');

        if (schemeLength > 0
            && target.substring (0, schemeLength)
                   .containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-."))
            return target;

        if (target.startsWith ("//"))
            return url.substring (0, schemeEnd + 1) + target;

        const auto pathStart = url.indexOfChar (schemeEnd + 3, '/');
        const auto origin = pathStart < 0 ? url : url.substring (0, pathStart);

        if (target.startsWithChar ('/'))
            return origin + target;

        const auto path =
            pathStart < 0 ? juce::String ("/") : url.substring (pathStart).upToFirstOccurrenceOf ("?", false, false);
        return origin + path.upToLastOccurrenceOf ("/", true, false) + target;
    }

    const juce::String address;
    const double deadlineMs;
    juce::WaitableEvent wakeUp;
    std::atomic<bool> abandoned { false }, ended { false };

    // Written by the download's thread before ended is set, read only after.
    bool ok = false;
    juce::MemoryBlock document;

    juce::CriticalSection requestLock;
    std::unique_ptr<juce::WebInputStream> request;
};

PluginUpdateChecker::PluginUpdateChecker (juce::String currentVersionText, juce::String documentUrlToFetch,
                                          int checkDeadlineMsToUse)
    : juce::Thread ("SonvalePluginUpdateChecker"), currentVersion (std::move (currentVersionText)),
      documentUrl (std::move (documentUrlToFetch)), deadlineMs (checkDeadlineMsToUse),
      properties (createPropertiesFile())
{
    if (properties != nullptr)
    {
        state.lastCheckTime = toCheckTime (properties->getDoubleValue (lastCheckKey, 0.0));
        dismissedVersion = properties->getValue (dismissedVersionKey).trim();
    }
}

PluginUpdateChecker::~PluginUpdateChecker()
{
    signalThreadShouldExit();

    {
        const juce::ScopedLock sl (lock);

        if (activeDownload != nullptr)
            activeDownload->wake();
    }

    // The checker's thread only ever waits for its download, and wakes at once; the download
    // itself, which may be stuck in the network for as long as the platform lets it, is left to
    // end on its own (it shares nothing with the checker).
    stopThread (threadStopWaitMs);
}

std::unique_ptr<juce::PropertiesFile> PluginUpdateChecker::createPropertiesFile()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "SonvalePlugin";
    options.filenameSuffix = "settings";
    options.folderName = "Sonvale";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 0;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;

    return std::make_unique<juce::PropertiesFile> (options);
}

void PluginUpdateChecker::startCheckIfDue (juce::int64 nowMs)
{
    {
        const juce::ScopedLock sl (lock);

        if (state.status == checking || !SonvaleUpdate::isAutomaticCheckDue (state.lastCheckTime, nowMs))
            return;
    }

    startCheck (nowMs);
}

void PluginUpdateChecker::startManualCheck (juce::int64 nowMs)
{
    {
        const juce::ScopedLock sl (lock);

        if (state.status == checking)
            return;
    }

    startCheck (nowMs);
}

void PluginUpdateChecker::startCheck (juce::int64 nowMs)
{
    auto needsThreadStart = false;

    {
        const juce::ScopedLock sl (lock);
        state.status = checking;
        state.latestVersion.clear();
        state.downloadUrl.clear();
        state.lastCheckTime = nowMs;

        if (threadBusy)
        {
            checkRequestedAgain = true;
        }
        else
        {
            threadBusy = true;
            needsThreadStart = true;
        }
    }

    storeLastCheckedAt (nowMs);

    if (!needsThreadStart)
        return;

    // The previous thread has published its result and has nothing left to do but return;
    // startThread ignores a thread that is still alive, so wait for that first.
    if (waitForThreadToExit (threadStopWaitMs) && startThread())
        return;

    const juce::ScopedLock sl (lock);
    threadBusy = false;
    state.status = failed;
}

void PluginUpdateChecker::storeLastCheckedAt (juce::int64 timeMs)
{
    if (properties == nullptr)
        return;

    properties->setValue (lastCheckKey, (double) timeMs);
    properties->saveIfNeeded();
}

void PluginUpdateChecker::dismissCurrentUpdate()
{
    juce::String version;

    {
        const juce::ScopedLock sl (lock);
        version = state.latestVersion;
        state.status = noUpdate;
    }

    if (version.isNotEmpty())
        storeDismissedVersion (version);
}

void PluginUpdateChecker::storeDismissedVersion (const juce::String& version)
{
    juce::String toStore;

    {
        const juce::ScopedLock sl (lock);
        dismissedVersion = version.trim();
        toStore = dismissedVersion;
    }

    if (properties == nullptr)
        return;

    properties->setValue (dismissedVersionKey, toStore);
    properties->saveIfNeeded();
}

PluginUpdateChecker::Snapshot PluginUpdateChecker::getSnapshot() const
{
    const juce::ScopedLock sl (lock);
    return state;
}

void PluginUpdateChecker::run()
{
    for (;;)
    {
        const auto evaluation = threadShouldExit() ? SonvaleUpdate::UpdateEvaluation {} : fetchAndEvaluate();

        const juce::ScopedLock sl (lock);

        if (threadShouldExit())
            return;

        // A check started while this one ran wants a fresh answer, not this one.
        if (checkRequestedAgain)
        {
            checkRequestedAgain = false;
            continue;
        }

        if (evaluation.isValid)
        {
            state.latestVersion = evaluation.latestVersion;
            state.downloadUrl = evaluation.downloadUrl;
            state.status = evaluation.updateAvailable ? updateAvailable : noUpdate;
        }
        else
        {
            state.status = failed;
        }

        threadBusy = false;
        return;
    }
}

SonvaleUpdate::UpdateEvaluation PluginUpdateChecker::fetchAndEvaluate()
{
    auto download = std::make_shared<Download> (documentUrl, juce::Time::getMillisecondCounterHiRes() + deadlineMs);

    {
        const juce::ScopedLock sl (lock);
        activeDownload = download;
    }

    // Tested only once the download is visible to the destructor, so that its wake-up is not missed.
    const auto ended = !threadShouldExit() && Download::start (download) && download->waitUntilEnded (*this);

    {
        const juce::ScopedLock sl (lock);
        activeDownload = nullptr;
    }

    if (!ended)
    {
        download->abandon();
        return {};
    }

    const auto& body = download->getDocument();

    if (!download->succeeded() || threadShouldExit() || !Utf8Text::isWellFormed (body.getData(), body.getSize()))
        return {};

    juce::String dismissed;

    {
        const juce::ScopedLock sl (lock);
        dismissed = dismissedVersion;
    }

    const auto text = juce::String::fromUTF8 (static_cast<const char*> (body.getData()), (int) body.getSize());
    return SonvaleUpdate::evaluateUpdateJson (text, currentVersion, dismissed);
}

int PluginUpdateChecker::getNumberOfRunningDownloads() { return Download::Registry::get().count(); }
