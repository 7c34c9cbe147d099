#pragma once

// A local stand-in for the product web site, and a home folder of its own for the settings file:
// shared by the tests, the benchmarks and the snapshot tool, so nothing here uses the test framework.

#include <juce_core/juce_core.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// Points HOME at a fresh folder while it lives, so that the update checker's settings file (kept
// under the home folder on Linux) is never the user's real one.
class TemporaryHomeFolder
{
public:
    TemporaryHomeFolder()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getNonexistentChildFile ("SonvaleHome", "", false))
    {
        if (const auto* home = std::getenv ("HOME"))
            previousHome = home;

        created = folder.createDirectory().wasOk();
        setenv ("HOME", folder.getFullPathName().toRawUTF8(), 1);
    }

    ~TemporaryHomeFolder()
    {
        if (previousHome.has_value())
            setenv ("HOME", previousHome->toRawUTF8(), 1);
        else
            unsetenv ("HOME");

        folder.deleteRecursively();
    }

    bool isReady() const { return created; }
    const juce::File& getFolder() const { return folder; }

private:
    const juce::File folder;
    std::optional<juce::String> previousHome;
    bool created = false;

    JUCE_DECLARE_NON_COPYABLE (TemporaryHomeFolder)
};

// A one-connection-at-a-time HTTP server on 127.0.0.1 that answers every request with the reply it
// is given, or misbehaves as told.
class LocalHttpServer : private juce::Thread
{
public:
    enum class Behaviour
    {
        answer,
        closeWithoutAnswer,
        cutShort, // declares more bytes than it sends, then hangs up after a pause
        neverAnswer,
        stallInBody,
        drip // sends the body a few bytes at a time, just fast enough for a transfer's low-speed limit
    };

    struct Reply
    {
        Reply (int code = 200, juce::String bodyText = {}, Behaviour how = Behaviour::answer,
               juce::String locationHeader = {})
            : statusCode (code), body (std::move (bodyText)), behaviour (how), location (std::move (locationHeader))
        {
        }

        int statusCode;
        juce::String body;
        Behaviour behaviour;
        juce::String location; // sent as the Location header when not empty
    };

    LocalHttpServer() : juce::Thread ("LocalHttpServer")
    {
        // Only 127.0.0.1 is ever asked; a proxy configured for the machine must not intercept it.
        setenv ("no_proxy", "127.0.0.1", 1);
        setenv ("NO_PROXY", "127.0.0.1", 1);

        // The server writes to clients that may have hung up already.
        std::signal (SIGPIPE, SIG_IGN);

        listening = listener.createListener (0, "127.0.0.1");

        if (listening)
            startThread();
    }

    ~LocalHttpServer() override { stopThread (4000); }

    bool isListening() const { return listening; }

    juce::String documentUrl() const { return urlFor ("/plugin-version.json"); }

    juce::String urlFor (const juce::String& path, const juce::String& scheme = "http") const
    {
        return scheme + "://127.0.0.1:" + juce::String (listener.getBoundPort()) + path;
    }

    // The reply for every path that has none of its own.
    void setReply (Reply newReply)
    {
        const juce::ScopedLock sl (lock);
        reply = std::move (newReply);
    }

    void setReplyFor (const juce::String& path, Reply pathReply)
    {
        const juce::ScopedLock sl (lock);
        pathReplies[path] = std::move (pathReply);
    }

    void setReply (int statusCode, const juce::String& body) { setReply (Reply { statusCode, body }); }

    // While held, requests are read and counted but not answered until release.
    void hold() { held = true; }
    void release() { held = false; }

    int requestCount() const { return requests; }

    juce::String lastRequestLine() const
    {
        const juce::ScopedLock sl (lock);
        return lastRequest;
    }

private:
    void run() override
    {
        std::vector<std::unique_ptr<juce::StreamingSocket>> leftHanging;

        while (!threadShouldExit())
        {
            if (listener.waitUntilReady (true, 20) != 1)
                continue;

            std::unique_ptr<juce::StreamingSocket> client (listener.waitForNextConnection());

            if (client == nullptr)
                continue;

            const auto head = readRequestHead (*client);
            Reply toSend;

            {
                const juce::ScopedLock sl (lock);
                lastRequest = head.upToFirstOccurrenceOf ("\r\n", false, false);
                const auto path =
                    lastRequest.fromFirstOccurrenceOf (" ", false, false).upToFirstOccurrenceOf (" ", false, false);
                const auto found = pathReplies.find (path);
                toSend = found != pathReplies.end() ? found->second : reply;
            }

            ++requests;

            while (held && !threadShouldExit())
                juce::Thread::sleep (5);

            const auto bodyBytes = (int) toSend.body.getNumBytesAsUTF8();
            const auto declaredBytes = bodyBytes + (toSend.behaviour == Behaviour::cutShort ? 100 : 0);
            const auto responseHead =
                "HTTP/1.1 " + juce::String (toSend.statusCode)
                + " Test\r\nContent-Type: application/json\r\nContent-Length: " + juce::String (declaredBytes)
                + (toSend.location.isEmpty() ? juce::String() : "\r\nLocation: " + toSend.location)
                + "\r\nConnection: close\r\n\r\n";

            switch (toSend.behaviour)
            {
                case Behaviour::answer:
                    send (*client, responseHead);
                    client->write (toSend.body.toRawUTF8(), bodyBytes);
                    break;
                case Behaviour::cutShort:
                    send (*client, responseHead);
                    client->write (toSend.body.toRawUTF8(), bodyBytes);
                    // Hangs up only once the client has the body and is waiting for the rest.
                    juce::Thread::sleep (200);
                    break;
                case Behaviour::closeWithoutAnswer:
                    break;
                case Behaviour::neverAnswer:
                    leftHanging.push_back (std::move (client));
                    break;
                case Behaviour::stallInBody:
                    send (*client, responseHead);
                    client->write (toSend.body.toRawUTF8(), bodyBytes / 2);
                    leftHanging.push_back (std::move (client));
                    break;
                case Behaviour::drip:
                    send (*client, responseHead);
                    drip (*client, toSend.body);
                    break;
            }
        }
    }

    juce::String readRequestHead (juce::StreamingSocket& client)
    {
        juce::MemoryOutputStream head;
        const auto deadline = juce::Time::getMillisecondCounter() + 2000;

        while (!head.toString().contains ("\r\n\r\n") && juce::Time::getMillisecondCounter() < deadline
               && !threadShouldExit())
        {
            if (client.waitUntilReady (true, 20) != 1)
                continue;

            char buffer[1024];
            const auto bytesRead = client.read (buffer, (int) sizeof (buffer), false);

            if (bytesRead <= 0)
                break;

            head.write (buffer, (size_t) bytesRead);
        }

        return head.toString();
    }

    // 25 bytes every 100 ms, above curl's limit of 100 bytes a second, until sent or the client
    // hangs up.
    void drip (juce::StreamingSocket& client, const juce::String& body)
    {
        const auto* bytes = body.toRawUTF8();
        const auto size = (int) body.getNumBytesAsUTF8();

        for (int sent = 0; sent < size && !threadShouldExit(); sent += 25)
        {
            if (client.write (bytes + sent, juce::jmin (25, size - sent)) < 0)
                return;

            juce::Thread::sleep (100);
        }
    }

    static void send (juce::StreamingSocket& client, const juce::String& text)
    {
        client.write (text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
    }

    juce::StreamingSocket listener;
    bool listening = false;
    juce::CriticalSection lock;
    Reply reply;
    std::map<juce::String, Reply> pathReplies;
    juce::String lastRequest;
    std::atomic<bool> held { false };
    std::atomic<int> requests { 0 };
};

inline juce::String documentOffering (const juce::String& version)
{
    return "{\"latestVersion\": \"" + version + "\"}";
}
