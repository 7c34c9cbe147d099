#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <optional>

// One download of a small document over http or https, bounded in every way a hostile or broken
// server could stretch it: at most a few redirects, never from https back to http, a size cap, a
// connection time-out and a deadline for the whole download. It runs on the calling thread; any
// other thread may cancel it at any time without waiting for it.
class BoundedDownload
{
public:
    struct Limits
    {
        int connectionTimeoutMs = 6000;
        int maxRedirects = 3;
        size_t maxBytes = 4096;
        int deadlineMs = 30000; // from the start of run() to the last byte
    };

    // One GET on the platform's HTTP stack, following no redirect: curl on Linux, WinINet on Windows.
    class Transport
    {
    public:
        struct Response
        {
            int statusCode = 0;
            juce::String location, contentLength;
            juce::MemoryBlock body; // read only for a 2xx answer (or one without a status), up to one byte past the cap
            bool complete = false;  // the whole answer arrived and nothing failed
        };

        virtual ~Transport() = default;

        virtual Response get (const juce::String& url, int connectionTimeoutMs, double deadlineMs, size_t maxBytes) = 0;

        // From any thread and at any time, without blocking: a running get returns soon, a later one at once.
        virtual void cancel() noexcept = 0;

        static std::unique_ptr<Transport> createForThisPlatform();
    };

    // Counted as running from here until run() has ended, so that it is never missed.
    BoundedDownload (juce::String url, Limits limits);
    ~BoundedDownload();

    // The document, or nothing when any bound or rule was broken, or it was cancelled.
    std::optional<juce::MemoryBlock> run();

    void cancel() noexcept;

    // Downloads created and not yet ended in this process.
    static int getNumberRunning() noexcept;

    // The address a Location header leads to from url: absolute, or relative to url's scheme, host or
    // folder. Empty when there is none.
    static juce::String resolveRedirect (const juce::String& url, const juce::String& location);

private:
    std::optional<juce::MemoryBlock> fetch();
    void markEnded() noexcept;

    const juce::String address;
    const Limits limits;
    const std::unique_ptr<Transport> transport;
    std::atomic<bool> cancelled { false };
    bool ended = false;

    JUCE_DECLARE_NON_COPYABLE (BoundedDownload)
};
