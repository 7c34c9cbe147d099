/*
 * Downloads one small document over http or https using a platform transport that makes a single
 * GET per call, while fetch walks the redirect chain itself so it can count hops, refuse any step
 * from https back to http and hold one deadline across all of them. Each construction raises a
 * process-wide count that markEnded lowers once, whether run finishes or the object is destroyed
 * first. Cancel sets a flag that fetch checks between hops and makes the transport abandon the
 * request in flight. WinINet does this by closing its handles and curl by waking its poll loop. An
 * answer is accepted only with a success status, complete, within the cap and matching any
 * declared length.
 */
#include "BoundedDownload.h"
#include "Utf8Text.h"

#if JUCE_WINDOWS
#    include <windows.h>
#    include <wininet.h>
#else
#    include <curl/curl.h>
#endif

#include <cmath>
#include <mutex>
#include <utility>

namespace
{
// Has no destructor, so a download that ends while the process exits never touches one that ran.
std::atomic<int> runningDownloads { 0 };

// A high-resolution millisecond counter; every deadline in this file is an absolute value on this
// one clock, so get and fetch compare against it directly.
double now() { return juce::Time::getMillisecondCounterHiRes(); }

// Case-insensitive scheme tests; any other scheme is refused by fetch before a request is made,
// including one reached through a redirect.
bool isHttps (const juce::String& url) { return url.startsWithIgnoreCase ("https://"); }
bool isHttp (const juce::String& url) { return url.startsWithIgnoreCase ("http://"); }

bool isRedirect (int statusCode)
{
    // Only these statuses are followed; 300, 304 and the rest fall through to the document check
    // in fetch and are refused there.
    return statusCode == 301 || statusCode == 302 || statusCode == 303 || statusCode == 307 || statusCode == 308;
}

// Zero counts as a document status because a transport leaves statusCode at 0 when it read no
// status; such an answer must still be complete and within the cap to be accepted.
bool isDocumentStatus (int statusCode) { return statusCode == 0 || (statusCode >= 200 && statusCode <= 299); }

#if JUCE_WINDOWS
// Keeps its open WinINet handles in open under handleLock, so a cancel on another thread can close
// them while InternetOpenUrlW or InternetReadFile blocks. cancelled is never cleared, so after the
// first cancel every get fails at its first adopt.
class WinInetTransport final : public BoundedDownload::Transport
{
public:
    Response get (const juce::String& url, int connectionTimeoutMs, double deadlineMs, size_t maxBytes) override
    {
        Response response;
        auto* session = InternetOpenW (L"Sonvale", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);

        // If a cancel came first, adopt has already closed the session and the answer stays
        // incomplete with status 0.
        if (session == nullptr || !adopt ({ session, nullptr }))
            return response;

        // Time left to the deadline, at least 1 ms, rounded up and one more, so no timeout runs
        // out before the deadline; e.g. 2500.3 ms left gives 2502.
        const auto remainingMs = (DWORD) std::ceil (juce::jmax (1.0, deadlineMs - now())) + 1;
        // The connect timeout is the smaller of the configured one and the time left, e.g. 6000
        // and 2502 gives 2502.
        setTimeout (session, INTERNET_OPTION_CONNECT_TIMEOUT, juce::jmin ((DWORD) connectionTimeoutMs, remainingMs));
        setTimeout (session, INTERNET_OPTION_SEND_TIMEOUT, remainingMs);
        setTimeout (session, INTERNET_OPTION_RECEIVE_TIMEOUT, remainingMs);

        // Redirects are left to fetch so it can check each hop; no cache, cookies, dialogs or
        // authentication, so the answer depends on the server alone.
        constexpr DWORD flags = INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE
                                | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_AUTH;
        auto* request = InternetOpenUrlW (session, url.toWideCharPointer(), nullptr, 0, flags, 0);

        if (request != nullptr && adopt ({ nullptr, request }))
        {
            DWORD statusCode = 0, size = sizeof (statusCode);

            // statusCode stays 0 when the query fails.
            if (HttpQueryInfoW (request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &statusCode, &size, nullptr))
                response.statusCode = (int) statusCode;

            // A missing header reads as an empty string, which fetch treats as no Location or no
            // declared length.
            response.location = queryText (request, HTTP_QUERY_LOCATION);
            response.contentLength = queryText (request, HTTP_QUERY_CONTENT_LENGTH);
            // A non-2xx answer counts as complete without its body being read, so fetch gets a
            // redirect's status and Location without waiting for the body.
            response.complete =
                !isDocumentStatus (response.statusCode) || readBody (request, deadlineMs, maxBytes, response.body);
        }

        // Whoever takes the handles closes them: here, or a cancel that came first.
        const auto handles = take();
        // A null session after take means a cancel took and closed the handles during the read, so
        // the answer is incomplete even if readBody returned true.
        response.complete = response.complete && handles.session != nullptr;
        close (handles);
        return response;
    }

    // Closing a handle is how WinINet cancels what runs on it.
    void cancel() noexcept override
    {
        // Setting cancelled under the lock makes every later adopt refuse. Taking the handles here
        // leaves get's take with nothing, so nothing is closed twice.
        Handles handles;

        {
            const std::lock_guard<std::mutex> sl (handleLock);
            cancelled = true;
            handles = std::exchange (open, {});
        }

        close (handles);
    }

private:
    struct Handles
    {
        HINTERNET session = nullptr, request = nullptr;
    };

    // Makes a new handle reachable by cancel, or closes it at once if a cancel came first.
    bool adopt (Handles handles)
    {
        {
            const std::lock_guard<std::mutex> sl (handleLock);

            if (!cancelled)
            {
                // A null field keeps the handle already held, which lets the session and the
                // request be adopted in two separate calls.
                open.session = handles.session != nullptr ? handles.session : open.session;
                open.request = handles.request != nullptr ? handles.request : open.request;
                return true;
            }
        }

        close (handles);
        return false;
    }

    // Empties open under the lock; the caller then owns what it gets back and must close it.
    Handles take()
    {
        const std::lock_guard<std::mutex> sl (handleLock);
        return std::exchange (open, {});
    }

    static void close (const Handles& handles)
    {
        // The request is closed before the session it was opened on.
        if (handles.request != nullptr)
            InternetCloseHandle (handles.request);

        if (handles.session != nullptr)
            InternetCloseHandle (handles.session);
    }

    static void setTimeout (HINTERNET handle, DWORD option, DWORD milliseconds)
    {
        InternetSetOptionW (handle, option, &milliseconds, sizeof (milliseconds));
    }

    static juce::String queryText (HINTERNET request, DWORD info)
    {
        wchar_t buffer[2048] = {};
        // Room is left for the terminator. size is in bytes going in and coming out, so it is
        // divided by the size of wchar_t to count characters. A value that does not fit makes the
        // query fail and reads as empty.
        DWORD size = sizeof (buffer) - sizeof (wchar_t);

        if (!HttpQueryInfoW (request, info, buffer, &size, nullptr))
            return {};

        return juce::String (buffer, (size_t) size / sizeof (wchar_t));
    }

    bool readBody (HINTERNET request, double deadlineMs, size_t maxBytes, juce::MemoryBlock& body)
    {
        char buffer[1024];

        // Ends with true at end of data, or false on a failed read, on passing maxBytes or at the
        // deadline; e.g. with maxBytes 4096 the fifth full 1024-byte read reaches 5120 and fails.
        // A single read may block for up to the receive timeout, which was set to the time left.
        while (now() < deadlineMs)
        {
            DWORD bytesRead = 0;

            if (!InternetReadFile (request, buffer, (DWORD) sizeof (buffer), &bytesRead))
                return false;

            if (bytesRead == 0)
                return true;

            body.append (buffer, bytesRead);

            if (body.getSize() > maxBytes)
                return false;
        }

        return false;
    }

    std::mutex handleLock;
    Handles open;
    bool cancelled = false;
};
#else
// Drives one easy handle through a multi handle, so that the wait in curl_multi_poll can be woken
// by cancel through curl_multi_wakeup. Both handles live as long as the transport and are reused
// by each get.
class CurlTransport final : public BoundedDownload::Transport
{
public:
    CurlTransport() : easy (curl_easy_init()), multi (curl_multi_init()) {}

    ~CurlTransport() override
    {
        if (multi != nullptr)
            curl_multi_cleanup (multi);

        if (easy != nullptr)
            curl_easy_cleanup (easy);
    }

    Response get (const juce::String& url, int connectionTimeoutMs, double deadlineMs, size_t maxBytes) override
    {
        // The callbacks fill transfer through the pointers set below, so it must outlive the
        // transfer; the handle is removed before this frame returns.
        Transfer transfer { easy, maxBytes, {} };
        // Rounded up, so that curl never gives up before the deadline itself has passed.
        const auto remainingMs = (long) std::ceil (juce::jmax (1.0, deadlineMs - now())) + 1;

        // A failed init or an earlier cancel returns an incomplete answer with status 0.
        if (easy == nullptr || multi == nullptr || cancelled)
            return transfer.response;

        // Clears every option from the previous get, including the callback pointers to that get's
        // transfer, which no longer exists.
        curl_easy_reset (easy);
        curl_easy_setopt (easy, CURLOPT_URL, url.toRawUTF8());
        // Other schemes are refused by curl itself, even if an address that reaches here has one.
        curl_easy_setopt (easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt (easy, CURLOPT_FOLLOWLOCATION, 0L);
        // Timeouts without signals, which curl needs when other threads are running.
        curl_easy_setopt (easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt (easy, CURLOPT_CONNECTTIMEOUT_MS, juce::jmin ((long) connectionTimeoutMs, remainingMs));
        curl_easy_setopt (easy, CURLOPT_TIMEOUT_MS, remainingMs);
        curl_easy_setopt (easy, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt (easy, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt (easy, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt (easy, CURLOPT_WRITEDATA, &transfer);

        if (curl_multi_add_handle (multi, easy) != CURLM_OK)
            return transfer.response;

        auto finished = false;
        auto result = CURLE_OK;

        while (!cancelled)
        {
            auto stillRunning = 0, queued = 0;

            if (curl_multi_perform (multi, &stillRunning) != CURLM_OK)
                break;

            // The multi handle holds only this easy handle, so the first DONE message marks this
            // transfer's end and carries its result.
            if (const auto* message = curl_multi_info_read (multi, &queued);
                message != nullptr && message->msg == CURLMSG_DONE)
            {
                finished = true;
                result = message->data.result;
                break;
            }

            const auto leftMs = deadlineMs - now();

            if (leftMs <= 0.0)
                break;

            // Woken by the network, by cancel, or at the deadline.
            curl_multi_poll (multi, nullptr, 0, (int) juce::jmin (leftMs + 1.0, 60000.0), nullptr);
        }

        // Removed on every path once it was added, so the next get can add it again and curl keeps
        // no pointer into this frame.
        curl_multi_remove_handle (multi, easy);

        long statusCode = 0;
        curl_easy_getinfo (easy, CURLINFO_RESPONSE_CODE, &statusCode);
        transfer.response.statusCode = (int) statusCode;
        // Incomplete when cancelled, out of time or failed, which includes the write error caused
        // when onBody returns 0. A redirect whose body was refused still keeps its status and
        // Location, and fetch reads those before it looks at complete.
        transfer.response.complete = finished && result == CURLE_OK;
        return transfer.response;
    }

    void cancel() noexcept override
    {
        cancelled = true;

        if (multi != nullptr)
            curl_multi_wakeup (multi);
    }

private:
    // What the callbacks reach through their user pointer: the handle to ask the status, the cap,
    // and the answer being filled.
    struct Transfer
    {
        CURL* easy;
        size_t maxBytes;
        Response response;
    };

    static size_t onHeader (char* data, size_t size, size_t count, void* user)
    {
        auto& response = static_cast<Transfer*> (user)->response;
        const auto bytes = size * count;
        // curl passes one header line per call with its line ending, which trim removes; e.g.
        // "Location: /a" with CRLF gives the value "/a".
        const auto line = Utf8Text::fromUntrusted (data, bytes).trim();
        const auto value = line.fromFirstOccurrenceOf (":", false, false).trim();

        // Each answer's head starts with its status line: only the last answer's fields count.
        if (line.startsWith ("HTTP/"))
            response.location = response.contentLength = {};
        else if (line.startsWithIgnoreCase ("location:"))
            response.location = value;
        else if (line.startsWithIgnoreCase ("content-length:"))
            response.contentLength = value;

        // Returning the full count lets curl go on with the transfer.
        return bytes;
    }

    // Returning less than was given ends the transfer.
    static size_t onBody (char* data, size_t size, size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*> (user);
        const auto bytes = size * count;
        long statusCode = 0;
        // The status line has been parsed by the time body data arrives, so this is the status of
        // the answer the data belongs to.
        curl_easy_getinfo (transfer.easy, CURLINFO_RESPONSE_CODE, &statusCode);

        // A redirect's or an error page's body is never stored: returning 0 ends the transfer.
        if (!isDocumentStatus ((int) statusCode))
            return 0;

        auto& body = transfer.response.body;
        // Keeps at most one byte past the cap, which is enough to know the document is too long.
        body.append (data, juce::jmin (bytes, transfer.maxBytes + 1 - body.getSize()));
        // E.g. maxBytes 4096, 4000 bytes held and 200 offered: 97 are kept, the size is 4097 and
        // the transfer ends.
        return body.getSize() > transfer.maxBytes ? 0 : bytes;
    }

    CURL* const easy;
    CURLM* const multi;
    // Set by cancel from any thread and never cleared; the loop in get tests it on every pass.
    std::atomic<bool> cancelled { false };
};
#endif
} // namespace

std::unique_ptr<BoundedDownload::Transport> BoundedDownload::Transport::createForThisPlatform()
{
#if JUCE_WINDOWS
    return std::make_unique<WinInetTransport>();
#else
    return std::make_unique<CurlTransport>();
#endif
}

BoundedDownload::BoundedDownload (juce::String url, Limits limitsToUse)
    : address (std::move (url)), limits (limitsToUse), transport (Transport::createForThisPlatform())
{
    // Counted from construction, so a download is counted before run starts.
    ++runningDownloads;
}

// Lowers the count for a download whose run never ran or never returned.
BoundedDownload::~BoundedDownload() { markEnded(); }

void BoundedDownload::markEnded() noexcept
{
    // The exchange lets run and the destructor both call this while the count drops only once.
    if (!std::exchange (ended, true))
        --runningDownloads;
}

int BoundedDownload::getNumberRunning() noexcept { return runningDownloads; }

void BoundedDownload::cancel() noexcept
{
    // The flag is set before the transport is told, so when a cancelled get returns, fetch's next
    // check already sees it.
    cancelled = true;
    transport->cancel();
}

std::optional<juce::MemoryBlock> BoundedDownload::run()
{
    auto document = fetch();
    markEnded();
    return document;
}

std::optional<juce::MemoryBlock> BoundedDownload::fetch()
{
    // One deadline for the whole chain, computed once, so redirects cannot extend it.
    const auto deadlineMs = now() + limits.deadlineMs;
    auto url = address;
    // True once any address in the chain was https; from then on only https addresses are
    // followed.
    auto wasHttps = isHttps (url);

    if (!wasHttps && !isHttp (url))
        return {};

    for (int redirects = 0;; ++redirects)
    {
        if (cancelled)
            return {};

        auto response = transport->get (url, limits.connectionTimeoutMs, deadlineMs, limits.maxBytes);

        // Checked again after get, so a cancelled or late answer is dropped even if it arrived
        // whole.
        if (cancelled || now() >= deadlineMs)
            return {};

        if (isRedirect (response.statusCode))
        {
            // An empty Location gives an empty address, which fails both scheme tests below.
            url = resolveRedirect (url, response.location);

            // With maxRedirects 3, the fourth redirect answer (redirects == 3) ends the download.
            // The next address must be https, or http only while every address so far was http.
            if (redirects == limits.maxRedirects || !(isHttps (url) || (!wasHttps && isHttp (url))))
                return {};

            wasHttps = wasHttps || isHttps (url);
            continue;
        }

        // Redirects were handled above, so any other status outside 2xx, an incomplete answer or a
        // body past the cap gives nothing.
        if (!isDocumentStatus (response.statusCode) || !response.complete || response.body.getSize() > limits.maxBytes)
            return {};

        // Some platforms report a connection closed early as the normal end of the body, so a body
        // shorter than the length the server declared is caught here.
        const auto& declared = response.contentLength;

        // A declared length must be digits only, at most nine of them so getLargeIntValue cannot
        // overflow, and equal the body's size; e.g. "4096" with a 4000-byte body is refused.
        if (declared.isNotEmpty()
            && (!declared.containsOnly ("0123456789") || declared.length() > 9
                || declared.getLargeIntValue() != (juce::int64) response.body.getSize()))
            return {};

        return std::move (response.body);
    }
}

juce::String BoundedDownload::resolveRedirect (const juce::String& url, const juce::String& location)
{
    const auto target = location.trim();
    const auto schemeEnd = url.indexOf ("://");

    if (target.isEmpty() || schemeEnd < 0)
        return {};

    // A scheme is letters, digits, '+', '-' or '.' before the first colon; "/p:q" is not absolute
    // because of its slash. An absolute target with a scheme other than http or https is returned
    // too and refused by fetch.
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
