#pragma once

// A local stand-in for the product web site, and a home folder of its own for the settings file:
// shared by the tests, the benchmarks and the snapshot tool, so nothing here uses the test framework.

#include <juce_core/juce_core.h>

#include <atomic>
#include <csignal>
#include <cwchar>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#if JUCE_WINDOWS
#    ifndef NOMINMAX
#        define NOMINMAX
#    endif
#    include <windows.h>
#endif

// Sets or, given nullptr, removes one of the process's environment variables.
inline void setEnvironmentVariable (const char* name, const char* value)
{
#if JUCE_WINDOWS
    _putenv_s (name, value != nullptr ? value : "");
#else
    if (value != nullptr)
        setenv (name, value, 1);
    else
        unsetenv (name);
#endif
}

#if JUCE_WINDOWS
// Windows takes the per-user application-data folder from the user's shell-folder setting, not
// from the environment: while it lives, this points that setting at another folder, and then puts
// the previous value back as it was.
class ApplicationDataRedirect
{
public:
    explicit ApplicationDataRedirect (const juce::File& folder)
    {
        if (RegOpenKeyExW (HKEY_CURRENT_USER, shellFoldersKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key)
            != ERROR_SUCCESS)
        {
            key = nullptr;
            return;
        }

        DWORD size = 0;
        if (RegQueryValueExW (key, valueName, nullptr, &previousType, nullptr, &size) == ERROR_SUCCESS)
        {
            previous.resize (size);
            hadValue =
                RegQueryValueExW (key, valueName, nullptr, &previousType, previous.data(), &size) == ERROR_SUCCESS;
            previous.resize (size);
        }

        const auto path = folder.getFullPathName();
        const auto* wide = path.toWideCharPointer();
        RegSetValueExW (key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*> (wide),
                        (DWORD) ((std::wcslen (wide) + 1) * sizeof (wchar_t)));
    }

    ~ApplicationDataRedirect()
    {
        if (key == nullptr)
            return;

        if (hadValue)
            RegSetValueExW (key, valueName, 0, previousType, previous.data(), (DWORD) previous.size());
        else
            RegDeleteValueW (key, valueName);

        RegCloseKey (key);
    }

private:
    static constexpr const wchar_t* shellFoldersKey =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    static constexpr const wchar_t* valueName = L"AppData";

    HKEY key = nullptr;
    DWORD previousType = REG_NONE;
    std::vector<BYTE> previous;
    bool hadValue = false;

    JUCE_DECLARE_NON_COPYABLE (ApplicationDataRedirect)
};
#endif

// Points the per-user folders at a fresh folder while it lives, so that the update checker's
// settings file is never the user's real one: on Linux it lives under HOME, on Windows under the
// application-data folder. isReady() confirms that the settings folder really moved.
class TemporaryHomeFolder
{
public:
    TemporaryHomeFolder()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getNonexistentChildFile ("SonvaleHome", "", false))
    {
        created = folder.createDirectory().wasOk();

#if JUCE_WINDOWS
        // Windows answers with no folder at all for one that does not exist.
        const auto roaming = folder.getChildFile ("AppData/Roaming");
        if (created && roaming.createDirectory().wasOk())
            applicationData = std::make_unique<ApplicationDataRedirect> (roaming);
#else
        if (const auto* home = std::getenv ("HOME"))
            previousHome = home;

        setEnvironmentVariable ("HOME", folder.getFullPathName().toRawUTF8());
#endif
    }

    ~TemporaryHomeFolder()
    {
#if JUCE_WINDOWS
        applicationData.reset();
#else
        setEnvironmentVariable ("HOME", previousHome.has_value() ? previousHome->toRawUTF8() : nullptr);
#endif
        folder.deleteRecursively();
    }

    bool isReady() const
    {
        return created && juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).isAChildOf (folder);
    }

    const juce::File& getFolder() const { return folder; }

private:
    const juce::File folder;
#if JUCE_WINDOWS
    std::unique_ptr<ApplicationDataRedirect> applicationData;
#else
    std::optional<juce::String> previousHome;
#endif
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
        setEnvironmentVariable ("no_proxy", "127.0.0.1");
        setEnvironmentVariable ("NO_PROXY", "127.0.0.1");

#ifdef SIGPIPE
        // The server writes to clients that may have hung up already.
        std::signal (SIGPIPE, SIG_IGN);
#endif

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
