#include "TestSupport.h"
#include "UpdateTestSupport.h"

namespace
{
using Status = PluginUpdateChecker::Status;

constexpr juce::int64 dayMs = SonvaleUpdate::automaticCheckIntervalMs;
constexpr juce::int64 someTimeMs = 1700000000000; // November 2023
constexpr int checkTimeoutMs = 10000;

[[maybe_unused]] auto* const temporaryHome = ::testing::AddGlobalTestEnvironment (new TemporaryHome);

// Each test starts without a settings file and with a server of its own.
struct UpdateCheckerTest : ::testing::Test
{
    LocalHttpServer server;

    void SetUp() override
    {
        ASSERT_TRUE (server.isListening());
        ASSERT_TRUE (settingsFile().isAChildOf (TemporaryHome::folder()));
        settingsFile().deleteFile();
    }

    std::unique_ptr<PluginUpdateChecker> makeChecker (const juce::String& url = {})
    {
        return std::make_unique<PluginUpdateChecker> ("1.0.0", url.isEmpty() ? server.documentUrl() : url);
    }

    static bool waitUntilFinished (const PluginUpdateChecker& checker)
    {
        return waitFor ([&] { return checker.getSnapshot().status != PluginUpdateChecker::checking; }, checkTimeoutMs);
    }
};

// Validity of a version text as the evaluation sees it, once as the offered and once as the
// current version.
bool acceptedAsLatest (const juce::String& text)
{
    const auto document = "{\"latestVersion\": " + juce::JSON::toString (juce::var (text)) + "}";
    return SonvaleUpdate::evaluateUpdateJson (document, "0.0.0", {}).isValid;
}

bool acceptedAsCurrent (const juce::String& text)
{
    return SonvaleUpdate::evaluateUpdateJson (documentOffering ("1.0.0"), text, {}).isValid;
}

bool versionsEqual (const juce::String& a, const juce::String& b)
{
    return !SonvaleUpdate::isSemanticVersionGreater (a, b) && !SonvaleUpdate::isSemanticVersionGreater (b, a);
}
} // namespace

TEST (UpdateEvaluation, VersionIsOneToThreeGroupsOfDigits)
{
    struct Case
    {
        const char* text;
        const char* equivalent; // nullptr: the text is not a version
    };

    const Case cases[] = {
        { "1.2.3", "1.2.3" },
        { "1.2", "1.2.0" },
        { "7", "7.0.0" },
        { "01.2.3", "1.2.3" },
        { " 2 . 10 . 3 ", "2.10.3" },
        { "2147483647.0.0", "2147483647.0.0" },
        { "1.2.3.4", nullptr },
        { "1.2.3-beta", nullptr },
        { "1.2.3+5", nullptr },
        { "1..2", nullptr },
        { "1.2.", nullptr },
        { ".", nullptr },
        { "-1.0.0", nullptr },
        { "", nullptr },
        { "   ", nullptr },
        { "v1.2.3", nullptr },
        { "1.2 3", nullptr },
        { "2147483648.0.0", nullptr },
        // wraps to 1 when read modulo 2^32
        { "4294967297.0.0", nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String ("version text \"") + c.text + "\"");
        const auto valid = c.equivalent != nullptr;

        EXPECT_EQ (acceptedAsLatest (c.text), valid);
        EXPECT_EQ (acceptedAsCurrent (c.text), valid);

        if (valid)
            EXPECT_TRUE (versionsEqual (c.text, c.equivalent));
        else
            EXPECT_FALSE (SonvaleUpdate::isSemanticVersionGreater (c.text, "0.0.0")
                          || SonvaleUpdate::isSemanticVersionGreater ("99.0.0", c.text));
    }
}

TEST (UpdateEvaluation, VersionsCompareNumericallyPartByPart)
{
    struct Case
    {
        const char* candidate;
        const char* reference;
        bool greater;
    };

    const Case cases[] = {
        { "1.0.1", "1.0.0", true },   { "1.0.0", "1.0.1", false },  { "1.10.0", "1.9.9", true },
        { "1.9.9", "1.10.0", false }, { "2.0.0", "1.99.99", true }, { "1.1", "1.0.9", true },
        { "1.0", "1.0.0", false },    { "1.0.0", "1.0", false },    { "1.2.3", "1.2.3", false },
        { "abc", "1.0.0", false },    { "1.0.0", "abc", false },    { "2.0.0-rc1", "1.0.0", false },
        { "1.0.0", "", false },       { "10", "9.99.99", true },
    };

    for (const auto& c : cases)
        EXPECT_EQ (SonvaleUpdate::isSemanticVersionGreater (c.candidate, c.reference), c.greater)
            << c.candidate << " > " << c.reference;
}

TEST (UpdateEvaluation, AutomaticCheckIsDueOnceADayHasPassed)
{
    struct Case
    {
        juce::int64 lastCheck;
        juce::int64 now;
        bool due;
    };

    const Case cases[] = {
        { 0, someTimeMs, true },
        { -5, 0, true },
        { -5, someTimeMs, true },
        { someTimeMs, someTimeMs, false },
        { someTimeMs, someTimeMs + dayMs - 1, false },
        { someTimeMs, someTimeMs + dayMs, true },
        { someTimeMs + 1000, someTimeMs, false },
        { someTimeMs + 1000, someTimeMs + dayMs, false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (SonvaleUpdate::isAutomaticCheckDue (c.lastCheck, c.now), c.due)
            << "last " << c.lastCheck << ", now " << c.now;
}

TEST (UpdateEvaluation, DocumentIsJudgedAgainstCurrentAndDismissedVersion)
{
    const auto site = SonvaleUpdate::productWebsiteUrl;

    struct Case
    {
        const char* name;
        const char* json;
        const char* current;
        const char* dismissed;
        bool isValid;
        bool updateAvailable;
        juce::String latestVersion;
        juce::String downloadUrl;
    };

    const Case cases[] = {
        { "empty text", "", "1.0.0", "", false, false, {}, {} },
        { "JSON null", "null", "1.0.0", "", false, false, {}, {} },
        { "empty array", "[]", "1.0.0", "", false, false, {}, {} },
        { "empty object", "{}", "1.0.0", "", false, false, {}, {} },
        { "bare version string", "\"1.1.0\"", "1.0.0", "", false, false, {}, {} },
        { "not JSON", "latestVersion = 1.1.0", "1.0.0", "", false, false, {}, {} },
        { "only a newer version", R"({"latestVersion": "1.1.0"})", "1.0.0", "", true, true, "1.1.0", site },
        { "offered version dismissed", R"({"latestVersion": "1.1.0"})", "1.0.0", "  1.1.0 ", true, false, "1.1.0",
          site },
        { "dismissed text differs", R"({"latestVersion": "2.0.0"})", "1.0.0", "2.0", true, true, "2.0.0", site },
        { "same version", R"({"latestVersion": "1.0.0"})", "1.0.0", "", true, false, "1.0.0", site },
        { "no downgrade", R"({"latestVersion": "0.9.0"})", "1.0.0", "", true, false, "0.9.0", site },
        { "numeric version", R"({"latestVersion": 2})", "1.0.0", "", true, true, "2", site },
        { "version trimmed", R"({"latestVersion": "  1.2.0 "})", "1.0.0", "", true, true, "1.2.0", site },
        { "disabled", R"({"latestVersion": "2.0.0", "enabled": false, "downloadUrl": "https://example.com/get"})",
          "1.0.0", "", true, false, "2.0.0", "https://example.com/get" },
        { "enabled null", R"({"latestVersion": "2.0.0", "enabled": null})", "1.0.0", "", true, true, "2.0.0", site },
        { "enabled zero", R"({"latestVersion": "2.0.0", "enabled": 0})", "1.0.0", "", true, false, "2.0.0", site },
        { "version null", R"({"latestVersion": null})", "1.0.0", "", false, false, {}, {} },
        { "version with suffix", R"({"latestVersion": "2.0.0-beta"})", "1.0.0", "", false, false, {}, {} },
        { "keys are case-sensitive", R"({"LatestVersion": "2.0.0"})", "1.0.0", "", false, false, {}, {} },
        { "current version not a version", R"({"latestVersion": "2.0.0"})", "abc", "", false, false, {}, {} },
        { "upper-case scheme with blanks",
          R"({"latestVersion": "2.0.0", "downloadUrl": "  HTTPS://Example.com/Get  "})", "1.0.0", "", true, true,
          "2.0.0", "HTTPS://Example.com/Get" },
        { "plain http", R"({"latestVersion": "2.0.0", "downloadUrl": "http://example.com"})", "1.0.0", "", true, true,
          "2.0.0", "http://example.com" },
        { "ftp scheme", R"({"latestVersion": "2.0.0", "downloadUrl": "ftp://example.com/x"})", "1.0.0", "", true, true,
          "2.0.0", site },
        { "bare host", R"({"latestVersion": "2.0.0", "downloadUrl": "example.com"})", "1.0.0", "", true, true, "2.0.0",
          site },
        { "unknown keys ignored", R"({"latestVersion": "2.0.0", "notes": {"a": [1, 2]}})", "1.0.0", "", true, true,
          "2.0.0", site },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto e = SonvaleUpdate::evaluateUpdateJson (c.json, c.current, c.dismissed);

        EXPECT_EQ (e.isValid, c.isValid);
        EXPECT_EQ (e.updateAvailable, c.updateAvailable);
        EXPECT_EQ (e.latestVersion, c.latestVersion);
        EXPECT_EQ (e.downloadUrl, c.downloadUrl);
    }
}

TEST (UpdateEvaluation, WebsiteAddressesAreBuiltFromTheHost)
{
    EXPECT_TRUE (SonvaleUpdate::productWebsiteHost.isNotEmpty());
    EXPECT_FALSE (SonvaleUpdate::productWebsiteHost.containsAnyOf ("/ "));
    EXPECT_EQ (SonvaleUpdate::productWebsiteUrl, "https://" + SonvaleUpdate::productWebsiteHost);
    EXPECT_EQ (SonvaleUpdate::updateDocumentUrl, SonvaleUpdate::productWebsiteUrl + "/plugin-version.json");
}

TEST_F (UpdateCheckerTest, OfferedUpdateCanBeDismissedAndStaysDismissed)
{
    server.setReply (200, documentOffering ("1.0.1"));

    {
        auto checker = makeChecker();
        EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::idle);
        EXPECT_EQ (checker->getSnapshot().lastCheckTime, 0);

        checker->startManualCheck (someTimeMs);
        EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::checking);
        ASSERT_TRUE (waitUntilFinished (*checker));

        auto snapshot = checker->getSnapshot();
        EXPECT_EQ (snapshot.status, PluginUpdateChecker::updateAvailable);
        EXPECT_EQ (snapshot.latestVersion, "1.0.1");
        EXPECT_EQ (snapshot.downloadUrl, SonvaleUpdate::productWebsiteUrl);
        EXPECT_EQ (snapshot.lastCheckTime, someTimeMs);
        EXPECT_EQ (server.lastRequestLine(), "GET /plugin-version.json HTTP/1.1");

        checker->dismissCurrentUpdate();
        snapshot = checker->getSnapshot();
        EXPECT_EQ (snapshot.status, PluginUpdateChecker::noUpdate);
        EXPECT_EQ (snapshot.latestVersion, "1.0.1");
        EXPECT_EQ (storedSetting ("dismissedUpdateVersion"), "1.0.1");

        checker->startManualCheck (someTimeMs + 1);
        ASSERT_TRUE (waitUntilFinished (*checker));
        EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::noUpdate);
        EXPECT_EQ (checker->getSnapshot().latestVersion, "1.0.1");

        server.setReply (200, documentOffering ("1.0.2"));
        checker->startManualCheck (someTimeMs + 2);
        ASSERT_TRUE (waitUntilFinished (*checker));
        EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::updateAvailable);
        EXPECT_EQ (checker->getSnapshot().latestVersion, "1.0.2");
    }

    // A window opened again loads the last check time and the dismissed version from the file.
    server.setReply (200, documentOffering ("1.0.1"));
    auto reopened = makeChecker();
    EXPECT_EQ (reopened->getSnapshot().status, PluginUpdateChecker::idle);
    EXPECT_EQ (reopened->getSnapshot().lastCheckTime, someTimeMs + 2);

    reopened->startManualCheck (someTimeMs + 3);
    ASSERT_TRUE (waitUntilFinished (*reopened));
    EXPECT_EQ (reopened->getSnapshot().status, PluginUpdateChecker::noUpdate);
}

TEST_F (UpdateCheckerTest, SettingsFileIsXmlWithItsTwoKeys)
{
    server.setReply (200, R"({"latestVersion": "2.0.0", "downloadUrl": "https://example.com/get"})");

    {
        auto checker = makeChecker();
        checker->startManualCheck (someTimeMs);
        ASSERT_TRUE (waitUntilFinished (*checker));
        EXPECT_EQ (checker->getSnapshot().downloadUrl, "https://example.com/get");
        checker->dismissCurrentUpdate();
    }

#if JUCE_LINUX
    EXPECT_EQ (settingsFile(), TemporaryHome::folder().getChildFile ("Sonvale/SonvalePlugin.settings"));
#elif JUCE_WINDOWS
    EXPECT_EQ (settingsFile(), TemporaryHome::folder().getChildFile ("AppData/Roaming/Sonvale/SonvalePlugin.settings"));
#endif

    const auto xml = readSettingsXml();
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "PROPERTIES");

    juce::StringPairArray values;
    for (auto* child : xml->getChildIterator())
    {
        EXPECT_EQ (child->getTagName(), "VALUE");
        values.set (child->getStringAttribute ("name"), child->getStringAttribute ("val"));
    }

    EXPECT_EQ (values.size(), 2);
    EXPECT_EQ (values["lastUpdateCheckTimestamp"].getDoubleValue(), (double) someTimeMs);
    EXPECT_EQ (values["dismissedUpdateVersion"], "2.0.0");
}

TEST_F (UpdateCheckerTest, ChecksWithoutAUsableDocumentFail)
{
    const auto validDocument = documentOffering ("1.0.1");
    const auto padTo = [] (juce::String document, int bytes) { return document.paddedRight (' ', bytes); };
    constexpr auto cap = PluginUpdateChecker::maxDocumentBytes;

    juce::StreamingSocket closedPort;
    ASSERT_TRUE (closedPort.createListener (0, "127.0.0.1"));
    const auto refusingUrl = "http://127.0.0.1:" + juce::String (closedPort.getBoundPort()) + "/plugin-version.json";
    closedPort.close();

    struct Case
    {
        const char* name;
        LocalHttpServer::Reply reply;
        juce::String url;
        Status expected;
    };

    const Case cases[] = {
        { "404 with a valid document", { 404, validDocument }, {}, PluginUpdateChecker::failed },
        { "500 with a valid document", { 500, validDocument }, {}, PluginUpdateChecker::failed },
        { "body not JSON", { 200, "<html>Sonvale</html>" }, {}, PluginUpdateChecker::failed },
        { "JSON without a version",
          { 200, R"({"downloadUrl": "https://example.com"})" },
          {},
          PluginUpdateChecker::failed },
        { "body one byte over the cap", { 200, padTo (validDocument, cap + 1) }, {}, PluginUpdateChecker::failed },
        { "closed without an answer",
          { 200, validDocument, LocalHttpServer::Behaviour::closeWithoutAnswer },
          {},
          PluginUpdateChecker::failed },
        { "transfer cut short",
          { 200, validDocument, LocalHttpServer::Behaviour::cutShort },
          {},
          PluginUpdateChecker::failed },
        { "connection refused", { 200, validDocument }, refusingUrl, PluginUpdateChecker::failed },
        { "body exactly at the cap", { 200, padTo (validDocument, cap) }, {}, PluginUpdateChecker::updateAvailable },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        settingsFile().deleteFile();
        server.setReply (c.reply);

        auto checker = makeChecker (c.url);
        checker->startManualCheck (someTimeMs);
        ASSERT_TRUE (waitUntilFinished (*checker));

        const auto snapshot = checker->getSnapshot();
        EXPECT_EQ (snapshot.status, c.expected);

        if (c.expected == PluginUpdateChecker::failed)
        {
            EXPECT_EQ (snapshot.latestVersion, "");
            EXPECT_EQ (snapshot.downloadUrl, "");

            checker->dismissCurrentUpdate();
            EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::noUpdate);
            EXPECT_EQ (storedSetting ("dismissedUpdateVersion"), "");
        }

        // The start time is kept whatever the outcome.
        EXPECT_EQ (storedSetting ("lastUpdateCheckTimestamp").getDoubleValue(), (double) someTimeMs);
    }
}

TEST_F (UpdateCheckerTest, AutomaticCheckFollowsTheStoredTime)
{
    server.setReply (200, documentOffering ("1.0.1"));

    struct Case
    {
        const char* name;
        juce::int64 stored; // 0: no settings file
        juce::int64 now;
        bool due;
    };

    const Case cases[] = {
        { "never checked", 0, someTimeMs, true },
        { "one millisecond short of a day", someTimeMs, someTimeMs + dayMs - 1, false },
        { "a day later", someTimeMs, someTimeMs + dayMs, true },
        { "stored time in the future", someTimeMs + 5000, someTimeMs, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        settingsFile().deleteFile();

        if (c.stored != 0)
            PluginUpdateChecker::createPropertiesFile()->setValue ("lastUpdateCheckTimestamp", (double) c.stored);

        const auto requestsBefore = server.requestCount();
        auto checker = makeChecker();
        EXPECT_EQ (checker->getSnapshot().lastCheckTime, c.stored);

        checker->startCheckIfDue (c.now);

        if (c.due)
        {
            EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::checking);
            EXPECT_EQ (checker->getSnapshot().lastCheckTime, c.now);
            EXPECT_EQ (storedSetting ("lastUpdateCheckTimestamp").getDoubleValue(), (double) c.now);
            ASSERT_TRUE (waitUntilFinished (*checker));
            EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::updateAvailable);
            EXPECT_EQ (server.requestCount(), requestsBefore + 1);
        }
        else
        {
            EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::idle);
            EXPECT_EQ (checker->getSnapshot().lastCheckTime, c.stored);
            EXPECT_EQ (server.requestCount(), requestsBefore);

            // A manual check ignores the interval.
            checker->startManualCheck (c.now);
            EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::checking);
            ASSERT_TRUE (waitUntilFinished (*checker));
            EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::updateAvailable);
        }
    }
}

TEST_F (UpdateCheckerTest, NoSecondCheckStartsWhileOneRuns)
{
    server.setReply (200, documentOffering ("1.0.1"));
    server.hold();

    auto checker = makeChecker();
    checker->startManualCheck (someTimeMs);
    ASSERT_TRUE (waitFor ([this] { return server.requestCount() == 1; }));

    checker->startCheckIfDue (someTimeMs + 2 * dayMs);
    checker->startManualCheck (someTimeMs + 1);
    EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::checking);
    EXPECT_EQ (checker->getSnapshot().lastCheckTime, someTimeMs);
    EXPECT_EQ (storedSetting ("lastUpdateCheckTimestamp").getDoubleValue(), (double) someTimeMs);

    server.release();
    ASSERT_TRUE (waitUntilFinished (*checker));
    EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::updateAvailable);
    EXPECT_EQ (server.requestCount(), 1);
}

// Dismissing during a check lets a manual check start while the thread is still fetching: that
// check must get a fresh answer rather than be swallowed by the running thread.
TEST_F (UpdateCheckerTest, CheckStartedWhileTheThreadIsBusyFetchesAgain)
{
    server.setReply (200, documentOffering ("1.0.1"));
    server.hold();

    auto checker = makeChecker();
    checker->startManualCheck (someTimeMs);
    ASSERT_TRUE (waitFor ([this] { return server.requestCount() == 1; }));

    checker->dismissCurrentUpdate();
    EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::noUpdate);

    checker->startManualCheck (someTimeMs + 1);
    EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::checking);

    server.setReply (200, documentOffering ("1.0.2"));
    server.release();
    ASSERT_TRUE (waitUntilFinished (*checker));
    EXPECT_EQ (server.requestCount(), 2);
    EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::updateAvailable);
    EXPECT_EQ (checker->getSnapshot().latestVersion, "1.0.2");
}

// Checks started one right after another each publish the answer of their own fetch. The settings
// folder cannot be created, so every save fails; the checker carries on regardless.
TEST_F (UpdateCheckerTest, BackToBackChecksEachGetTheirOwnAnswer)
{
    const auto blockedFolder = settingsFile().getParentDirectory();
    ASSERT_TRUE (blockedFolder.deleteRecursively());
    ASSERT_TRUE (blockedFolder.replaceWithText ("not a folder"));

    auto checker = makeChecker();

    for (int i = 0; i < 10; ++i)
    {
        SCOPED_TRACE (i);
        const auto offered = (i % 2 == 0) ? "1.0.1" : "1.0.0";
        server.setReply (200, documentOffering (offered));
        checker->startManualCheck (someTimeMs + i);

        ASSERT_TRUE (waitUntilFinished (*checker));

        const auto snapshot = checker->getSnapshot();
        EXPECT_EQ (snapshot.latestVersion, offered);
        EXPECT_EQ (snapshot.status, i % 2 == 0 ? PluginUpdateChecker::updateAvailable : PluginUpdateChecker::noUpdate);
    }

    EXPECT_EQ (checker->getSnapshot().lastCheckTime, someTimeMs + 9);
    checker.reset();
    EXPECT_TRUE (blockedFolder.deleteFile());
}

TEST_F (UpdateCheckerTest, CheckerWithAHungRequestIsDestroyedPromptly)
{
    for (const auto behaviour : { LocalHttpServer::Behaviour::neverAnswer, LocalHttpServer::Behaviour::stallInBody })
    {
        SCOPED_TRACE ((int) behaviour);
        server.setReply ({ 200, documentOffering ("1.0.1"), behaviour });

        auto checker = makeChecker();
        const auto requestsBefore = server.requestCount();
        checker->startManualCheck (someTimeMs);
        ASSERT_TRUE (waitFor ([&] { return server.requestCount() == requestsBefore + 1; }));
        EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::checking);

        // The request alone would run into curl's 6-second limits; closing the window must not.
        const auto start = juce::Time::getMillisecondCounterHiRes();
        checker.reset();
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, PluginUpdateChecker::threadStopWaitMs);
    }
}
