/*
 * Tests the update check at two levels: the pure evaluation functions (reading and comparing
 * versions, the daily due rule, judging a JSON document against the current and dismissed
 * versions), and PluginUpdateChecker, which fetches the document from a LocalHttpServer on a
 * thread of its own and publishes its state through getSnapshot. Each checker test starts a check
 * with an explicit clock value, then polls the snapshot until it leaves the checking status, and
 * reads the settings file from disk to see what was saved. The global TemporaryHome keeps that
 * file inside a folder made for the run. On Linux, an HTTPS fixture adds a throw-away certificate
 * authority inside a private mount namespace.
 */
#include "TestSupport.h"
#include "UpdateTestSupport.h"

#if JUCE_LINUX
#    include <sched.h>
#    include <sys/mount.h>
#endif

#include <cerrno>
#include <cstring>
#include <iostream>

namespace
{
using Status = PluginUpdateChecker::Status;

// The automatic-check interval under a short name. The due cases probe dayMs - 1 and dayMs
// exactly, so they pin whether the boundary is inclusive.
constexpr juce::int64 dayMs = SonvaleUpdate::automaticCheckIntervalMs;
// A fixed clock value is handed to the checker instead of the real time, so stored timestamps can
// be compared with EXPECT_EQ to the millisecond.
constexpr juce::int64 someTimeMs = 1700000000000; // November 2023
// An upper bound for polling only. A check that finishes early ends the wait at once, so a
// generous value costs nothing on a fast machine.
constexpr int checkTimeoutMs = 10000;

// Registered during static initialisation, so GoogleTest runs the environment's SetUp before any
// test and every settings-file path resolves under the temporary home. The pointer is kept only so
// that the call happens.
[[maybe_unused]] auto* const temporaryHome = ::testing::AddGlobalTestEnvironment (new TemporaryHome);

// Each test starts without a settings file and with a server of its own.
struct UpdateCheckerTest : ::testing::Test
{
    // The fixture is built anew for each test, so replies, held requests and request counts never
    // carry over between tests.
    LocalHttpServer server;

    // A fatal assertion here stops the test body from running, so no test ever talks to a server
    // that failed to listen.
    void SetUp() override
    {
        ASSERT_TRUE (server.isListening());
        // The deletion below must only ever touch the temporary home. If the settings path
        // resolved anywhere else, the test stops before deleteFile runs.
        ASSERT_TRUE (settingsFile().isAChildOf (TemporaryHome::folder()));
        // Each test starts with no stored check time and no dismissed version, so a new checker
        // starts idle with lastCheckTime 0.
        settingsFile().deleteFile();
    }

    // The current version is 1.0.0, so documentOffering ("1.0.1") counts as newer. An empty url
    // means the server's own document URL; other tests pass redirect paths, other schemes or a
    // refused port.
    std::unique_ptr<PluginUpdateChecker> makeChecker (const juce::String& url = {})
    {
        return std::make_unique<PluginUpdateChecker> ("1.0.0", url.isEmpty() ? server.documentUrl() : url);
    }

    // Returns true once the status leaves checking, and false if it is still checking after
    // checkTimeoutMs. Callers ASSERT on the result so that a hung check fails instead of waiting
    // forever.
    static bool waitUntilFinished (const PluginUpdateChecker& checker)
    {
        return waitFor ([&] { return checker.getSnapshot().status != PluginUpdateChecker::checking; }, checkTimeoutMs);
    }
};

// Validity of a version text as the evaluation sees it, once as the offered and once as the
// current version.
bool acceptedAsLatest (const juce::String& text)
{
    // JSON::toString quotes and escapes the text, so texts with blanks, dots or signs all arrive
    // as one string value. Against a current version of 0.0.0, isValid then depends only on
    // whether the text reads as a version.
    const auto document = "{\"latestVersion\": " + juce::JSON::toString (juce::var (text)) + "}";
    // The dismissed version is empty, so dismissal plays no part in the result.
    return SonvaleUpdate::evaluateUpdateJson (document, "0.0.0", {}).isValid;
}

// The mirror test: the document offers a valid 1.0.0, so any refusal comes from the
// current-version text alone.
bool acceptedAsCurrent (const juce::String& text)
{
    return SonvaleUpdate::evaluateUpdateJson (documentOffering ("1.0.0"), text, {}).isValid;
}

// A document offering 2.0.0 whose "nested" member holds depth - 1 levels of containers, taken in
// turn from the given kinds, so that the document as a whole nests depth levels deep.
juce::String documentNested (int depth, const juce::StringArray& opens, const juce::StringArray& closes)
{
    // For example, depth 3 with the mixed kinds takes opens[1] for level 1 and opens[0] for level
    // 2. That gives {"latestVersion": "2.0.0", "nested": {"a": [0]}}, which is three containers
    // deep.
    juce::MemoryOutputStream document;
    document << R"({"latestVersion": "2.0.0", "nested": )";

    // The outer object counts as the first level, so only depth - 1 containers are opened here.
    // level % size cycles through the given kinds.
    for (int level = 1; level < depth; ++level)
        document << opens[level % opens.size()];

    document << "0";

    // Closes are written in reverse level order with the same index rule, so each one matches the
    // container opened at its level.
    for (int level = depth - 1; level >= 1; --level)
        document << closes[level % closes.size()];

    document << "}";
    return document.toString();
}

// Equality is derived from isSemanticVersionGreater both ways. "1.2" and "1.2.0" count as equal
// because neither is greater than the other.
bool versionsEqual (const juce::String& a, const juce::String& b)
{
    return !SonvaleUpdate::isSemanticVersionGreater (a, b) && !SonvaleUpdate::isSemanticVersionGreater (b, a);
}
} // namespace

// Pins the accepted grammar. Leading zeros and blanks around parts are tolerated, and missing
// parts read as zero. Suffixes, a fourth part, empty parts, signs, prefixes and values above
// 2147483647 are refused.
TEST (UpdateEvaluation, VersionIsOneToThreeGroupsOfDigits)
{
    // A valid text comes with its normalised equivalent, so the test checks the value read as well
    // as acceptance.
    struct Case
    {
        const char* text;
        const char* equivalent; // nullptr: the text is not a version
    };

    // "2147483647.0.0" is the largest accepted first part and "2147483648.0.0" is one past it, so
    // the cases sit exactly on the signed 32-bit limit.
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
        // Failures inside the loop name the text that caused them.
        SCOPED_TRACE (juce::String ("version text \"") + c.text + "\"");
        const auto valid = c.equivalent != nullptr;

        // The same text is judged both as the offered version and as the current version, so both
        // positions must apply one grammar.
        EXPECT_EQ (acceptedAsLatest (c.text), valid);
        EXPECT_EQ (acceptedAsCurrent (c.text), valid);

        // An invalid text must compare as greater than nothing and less than nothing. It is
        // neither above 0.0.0 nor below 99.0.0, so a malformed version can never trigger an
        // update.
        if (valid)
            EXPECT_TRUE (versionsEqual (c.text, c.equivalent));
        else
            EXPECT_FALSE (SonvaleUpdate::isSemanticVersionGreater (c.text, "0.0.0")
                          || SonvaleUpdate::isSemanticVersionGreater ("99.0.0", c.text));
    }
}

// "1.10.0" > "1.9.9" shows that parts compare as integers, not as text. "1.1" > "1.0.9" and "1.0"
// == "1.0.0" show that missing parts count as zero. A malformed side or an empty side always gives
// false.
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

    // The streamed message names the pair, so a failure shows which comparison went wrong.
    for (const auto& c : cases)
        EXPECT_EQ (SonvaleUpdate::isSemanticVersionGreater (c.candidate, c.reference), c.greater)
            << c.candidate << " > " << c.reference;
}

// A check is due once now - lastCheck reaches the interval. A negative stored time counts as due
// even 5 ms later.
TEST (UpdateEvaluation, AutomaticCheckIsDueOnceADayHasPassed)
{
    struct Case
    {
        juce::int64 lastCheck;
        juce::int64 now;
        bool due;
    };

    // A stored time later than now is measured from itself. With last = someTimeMs + 1000 and now
    // = someTimeMs + dayMs, only dayMs - 1000 has passed, so no check is due and a clock set back
    // cannot force one.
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
    // The fallback download address, expected whenever the document has no usable downloadUrl.
    const auto site = SonvaleUpdate::productWebsiteUrl;

    // latestVersion and downloadUrl are the published fields; both must stay empty when the
    // document is refused.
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

    // A dismissed text only suppresses the offer when it equals the trimmed offered text: "2.0"
    // does not dismiss "2.0.0". "enabled" set to false or 0 suppresses the offer but keeps the
    // document valid, while null does not. A downloadUrl that is not http or https falls back to
    // site.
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

    // All four fields are compared, so a refused document must publish neither a version nor an
    // address.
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

TEST (UpdateEvaluation, DocumentNestedDeeperThanTheLimitIsRefused)
{
    // The limit comes from the evaluation itself, so these cases follow it if it changes.
    constexpr auto limit = SonvaleUpdate::maxNestingDepth;
    // 200000 brackets inside a string value must not count as nesting, so the depth is tracked by
    // the JSON structure, not by counting bracket characters.
    const auto deepInString = juce::String::repeatedString ("[{", 100000);
    const juce::StringArray arrays { "[" }, arraysClosed { "]" };
    const juce::StringArray objects { R"({"a": )" }, objectsClosed { "}" };
    const juce::StringArray mixed { "[", R"({"a": )" }, mixedClosed { "]", "}" };

    struct Case
    {
        const char* name;
        juce::String json;
        bool isValid;
    };

    // Each kind is tried at the limit and one level past it, which pins the boundary exactly. The
    // 200000-level cases check that refusal also holds far beyond it.
    const Case cases[] = {
        { "arrays at the limit", documentNested (limit, arrays, arraysClosed), true },
        { "arrays one past the limit", documentNested (limit + 1, arrays, arraysClosed), false },
        { "objects at the limit", documentNested (limit, objects, objectsClosed), true },
        { "objects one past the limit", documentNested (limit + 1, objects, objectsClosed), false },
        { "mixed at the limit", documentNested (limit, mixed, mixedClosed), true },
        { "mixed one past the limit", documentNested (limit + 1, mixed, mixedClosed), false },
        { "brackets inside a string", R"({"latestVersion": "2.0.0", "notes": ")" + deepInString + "\"}", true },
        // Deep enough to exhaust any thread's stack in a parser that recurses once per level.
        { "200000 open brackets", juce::String::repeatedString ("[", 200000), false },
        { "200000 closed arrays", documentNested (200000, arrays, arraysClosed), false },
        { "200000 mixed", documentNested (200000, mixed, mixedClosed), false },
    };

    // A document that is too deep is refused as a whole, so updateAvailable and latestVersion
    // follow isValid in every case.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto e = SonvaleUpdate::evaluateUpdateJson (c.json, "1.0.0", {});
        EXPECT_EQ (e.isValid, c.isValid);
        EXPECT_EQ (e.updateAvailable, c.isValid);
        EXPECT_EQ (e.latestVersion, c.isValid ? "2.0.0" : "");
    }
}

// The framework's parser reads some malformed numbers as other numbers, and accepts texts that
// are not JSON: only a well-formed document whose numbers read as they are written is judged.
TEST (UpdateEvaluation, MalformedDocumentsAndMisreadNumbersAreRefused)
{
    struct Case
    {
        const char* json;
        bool isValid;
    };

    // The refused cases fall into three groups: numbers too large to read back as written; forms
    // the JSON grammar forbids, such as a leading zero, a plus sign, a bare dot, NaN, single
    // quotes, comments or trailing commas; and bad string escapes or unpaired surrogates. "1.50"
    // is refused while "1.5" is accepted.
    const Case cases[] = {
        { R"({"latestVersion": -"})", false },
        { R"({"latestVersion": 18446744073709551618})", false },
        { R"({"latestVersion": 4294967298})", false },
        { R"({"latestVersion": "2.0.0", "size": 1234567890123456789.5})", false },
        { R"({"latestVersion": "2.0.0", "size": 1e12345})", false },
        { R"({"latestVersion": 1.50})", false },
        { R"({"latestVersion": 1e1})", false },
        { R"({"latestVersion": 01})", false },
        { R"({"latestVersion": +2})", false },
        { R"({"latestVersion": 2.})", false },
        { R"({"latestVersion": .5})", false },
        { R"({"latestVersion": -})", false },
        { R"({"latestVersion": NaN})", false },
        { R"({"latestVersion": "2.0.0", "enabled": 18446744073709551616})", false },
        { R"({"latestVersion": "2.0.0", "enabled": tru})", false },
        { R"({"latestVersion": "2.0.0",})", false },
        { R"({"latestVersion": "2.0.0"} trailing)", false },
        { R"({"latestVersion": "2.0.0"}{})", false },
        { R"({'latestVersion': '2.0.0'})", false },
        { R"({latestVersion: "2.0.0"})", false },
        { R"({"latestVersion": "2.0.0" /* note */})", false },
        { R"({"latestVersion": "2.0.0", "notes": "\q"})", false },
        { R"({"latestVersion": "2.0.0", "notes": "\u12"})", false },
        { R"({"latestVersion": "2.0.0", "notes": "\ud800"})", false },
        { R"({"latestVersion": "2.0.0", "notes": "\udc00\ud800"})", false },
        { "{\"latestVersion\": \"2.0.0\", \"notes\": \"tab\there\"}", false },
        { R"({"latestVersion": "2.0.0", "notes": "unterminated})", false },
        { R"({"latestVersion": "2.0.0", "notes": [1, 2,]})", false },
        { R"({"latestVersion": "2.0.0")", false },
        // Well-formed, and read as written.
        { R"({"latestVersion": 2})", true },
        { R"({"latestVersion": 1.5})", true },
        { R"({"latest\u0056ersion": "2.0.0"})", true },
        { R"({"latestVersion": "2.0.0", "enabled": 1})", true },
        { R"({"latestVersion": "2.0.0", "size": -0.5e-3, "list": [true, false, null, {}, []]})", true },
        { R"({"latestVersion": "2.0.0", "size": -123456789012345678.5e-0001234})", true },
        { " \t\r\n{\"latestVersion\" : \"2.0.0\" , \"notes\" : \"caf\\u00e9 \\ud83c\\udfa7 "
          "\\\"\\\\\\/\\b\\f\\n\\r\\t\"}\n",
          true },
        { R"({"latestVersion": "2.0.0", "notes": "café 🎧"})", true },
    };

    for (const auto& c : cases)
    {
        // fromUTF8 is needed because some cases hold non-ASCII bytes, which would otherwise be
        // read with the wrong encoding.
        const auto e = SonvaleUpdate::evaluateUpdateJson (juce::String::fromUTF8 (c.json), "1.0.0", {});
        EXPECT_EQ (e.isValid, c.isValid) << c.json;
        EXPECT_EQ (e.updateAvailable, c.isValid) << c.json;
    }
}

TEST (UpdateEvaluation, WebsiteAddressesAreBuiltFromTheHost)
{
    EXPECT_TRUE (SonvaleUpdate::productWebsiteHost.isNotEmpty());
    EXPECT_FALSE (SonvaleUpdate::productWebsiteHost.containsAnyOf ("/ "));
    EXPECT_EQ (SonvaleUpdate::productWebsiteUrl, "https://" + SonvaleUpdate::productWebsiteHost);
    EXPECT_EQ (SonvaleUpdate::updateDocumentUrl, SonvaleUpdate::productWebsiteUrl + "/plugin-version.json");
}

// Covers dismissal across three checks, then a reopened window that reads the same settings file.
TEST_F (UpdateCheckerTest, OfferedUpdateCanBeDismissedAndStaysDismissed)
{
    server.setReply (200, documentOffering ("1.0.1"));

    {
        // The inner scope destroys the first checker before the reopened one is made, so the
        // reopened checker sees only what reached the file.
        auto checker = makeChecker();
        EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::idle);
        EXPECT_EQ (checker->getSnapshot().lastCheckTime, 0);

        // The status is already checking when startManualCheck returns, as the next line asserts,
        // before the thread has fetched anything.
        checker->startManualCheck (someTimeMs);
        EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::checking);
        ASSERT_TRUE (waitUntilFinished (*checker));

        auto snapshot = checker->getSnapshot();
        EXPECT_EQ (snapshot.status, PluginUpdateChecker::updateAvailable);
        EXPECT_EQ (snapshot.latestVersion, "1.0.1");
        EXPECT_EQ (snapshot.downloadUrl, SonvaleUpdate::productWebsiteUrl);
        EXPECT_EQ (snapshot.lastCheckTime, someTimeMs);
        // The checker requests the path from its URL with a plain HTTP/1.1 GET.
        EXPECT_EQ (server.lastRequestLine(), "GET /plugin-version.json HTTP/1.1");

        // Dismissing drops the status to noUpdate at once and keeps latestVersion. The dismissed
        // text is saved to disk straight away, not only when the checker is destroyed.
        checker->dismissCurrentUpdate();
        snapshot = checker->getSnapshot();
        EXPECT_EQ (snapshot.status, PluginUpdateChecker::noUpdate);
        EXPECT_EQ (snapshot.latestVersion, "1.0.1");
        EXPECT_EQ (storedSetting ("dismissedUpdateVersion"), "1.0.1");

        // The same offer again stays dismissed. A newer offer after that (1.0.2) is shown again,
        // because dismissal matches one version text only.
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
    // The reopened checker starts idle but loads lastCheckTime, someTimeMs + 2 from the last
    // check, from the file.
    auto reopened = makeChecker();
    EXPECT_EQ (reopened->getSnapshot().status, PluginUpdateChecker::idle);
    EXPECT_EQ (reopened->getSnapshot().lastCheckTime, someTimeMs + 2);

    // The offer is 1.0.1 again, and the dismissed version loaded from the file hides it.
    reopened->startManualCheck (someTimeMs + 3);
    ASSERT_TRUE (waitUntilFinished (*reopened));
    EXPECT_EQ (reopened->getSnapshot().status, PluginUpdateChecker::noUpdate);
}

TEST_F (UpdateCheckerTest, SettingsFileIsXmlWithItsTwoKeys)
{
    // An https downloadUrl is published as written instead of the website fallback.
    server.setReply (200, R"({"latestVersion": "2.0.0", "downloadUrl": "https://example.com/get"})");

    {
        auto checker = makeChecker();
        checker->startManualCheck (someTimeMs);
        ASSERT_TRUE (waitUntilFinished (*checker));
        EXPECT_EQ (checker->getSnapshot().downloadUrl, "https://example.com/get");
        checker->dismissCurrentUpdate();
    }

#if JUCE_LINUX
    // The settings file's place under the home folder on each platform; on other platforms only
    // its content is checked.
    EXPECT_EQ (settingsFile(), TemporaryHome::folder().getChildFile ("Sonvale/SonvalePlugin.settings"));
#elif JUCE_WINDOWS
    EXPECT_EQ (settingsFile(), TemporaryHome::folder().getChildFile ("AppData/Roaming/Sonvale/SonvalePlugin.settings"));
#endif

    const auto xml = readSettingsXml();
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "PROPERTIES");

    // Every child must be a VALUE element and there must be exactly two keys, so no other setting
    // is written.
    juce::StringPairArray values;
    for (auto* child : xml->getChildIterator())
    {
        EXPECT_EQ (child->getTagName(), "VALUE");
        values.set (child->getStringAttribute ("name"), child->getStringAttribute ("val"));
    }

    EXPECT_EQ (values.size(), 2);
    // The timestamp is stored as text and read back as a double, which holds this millisecond
    // value exactly.
    EXPECT_EQ (values["lastUpdateCheckTimestamp"].getDoubleValue(), (double) someTimeMs);
    EXPECT_EQ (values["dismissedUpdateVersion"], "2.0.0");
}

TEST_F (UpdateCheckerTest, ChecksWithoutAUsableDocumentFail)
{
    const auto validDocument = documentOffering ("1.0.1");
    // Trailing blanks keep the document well-formed JSON, so only its size decides the two cap
    // cases.
    const auto padTo = [] (juce::String document, int bytes) { return document.paddedRight (' ', bytes); };
    constexpr auto cap = PluginUpdateChecker::maxDocumentBytes;

    // Binding port 0 picks a free port. Closing the listener before the check leaves nothing
    // listening there, so the connection is refused.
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

    // A non-200 status fails even when its body is a valid document. A body of exactly cap bytes
    // is read, and one byte more fails.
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
        // The file is cleared before each case, so the stored timestamp checked below comes from
        // this case's check alone.
        settingsFile().deleteFile();
        server.setReply (c.reply);

        auto checker = makeChecker (c.url);
        checker->startManualCheck (someTimeMs);
        ASSERT_TRUE (waitUntilFinished (*checker));

        const auto snapshot = checker->getSnapshot();
        EXPECT_EQ (snapshot.status, c.expected);

        // A failed check publishes neither a version nor an address. Dismissing it still sets
        // noUpdate but stores an empty dismissed version.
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
        // A nonzero stored time is written before the checker is made, since the checker reads it
        // when it is created, as the next check of lastCheckTime shows.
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

        // The server lives across all cases, so requests are counted relative to the count before
        // each case.
        const auto requestsBefore = server.requestCount();
        auto checker = makeChecker();
        EXPECT_EQ (checker->getSnapshot().lastCheckTime, c.stored);

        // Only startCheckIfDue applies the interval rule. The manual check further down ignores
        // it.
        checker->startCheckIfDue (c.now);

        // A due check records and saves the new time as it starts, before any answer, and makes
        // exactly one request.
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
            // A check that is not due changes nothing: no status change, no new time and no
            // request.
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

// hold keeps the first request unanswered. Waiting for the server to count it ensures the thread
// is inside the fetch before the second and third calls.
TEST_F (UpdateCheckerTest, NoSecondCheckStartsWhileOneRuns)
{
    server.setReply (200, documentOffering ("1.0.1"));
    server.hold();

    auto checker = makeChecker();
    checker->startManualCheck (someTimeMs);
    ASSERT_TRUE (waitFor ([this] { return server.requestCount() == 1; }));

    // Both a due automatic check and a manual check are ignored while one runs. The status, the
    // in-memory time and the saved time all stay at the first check's values.
    checker->startCheckIfDue (someTimeMs + 2 * dayMs);
    checker->startManualCheck (someTimeMs + 1);
    EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::checking);
    EXPECT_EQ (checker->getSnapshot().lastCheckTime, someTimeMs);
    EXPECT_EQ (storedSetting ("lastUpdateCheckTimestamp").getDoubleValue(), (double) someTimeMs);

    // After release there is still exactly one request, so neither ignored call queued a fetch of
    // its own.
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

    // Dismissing moves the status out of checking while the first fetch is still held, which lets
    // the next startManualCheck begin.
    checker->dismissCurrentUpdate();
    EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::noUpdate);

    checker->startManualCheck (someTimeMs + 1);
    EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::checking);

    // The reply changes before release. A second request and version 1.0.2 show that the new check
    // fetched again, instead of taking the held fetch's 1.0.1.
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
    // Replacing the settings folder with a plain file makes every attempt to create the folder,
    // and so every save, fail.
    const auto blockedFolder = settingsFile().getParentDirectory();
    ASSERT_TRUE (blockedFolder.deleteRecursively());
    ASSERT_TRUE (blockedFolder.replaceWithText ("not a folder"));

    auto checker = makeChecker();

    for (int i = 0; i < 10; ++i)
    {
        SCOPED_TRACE (i);
        // The offers alternate between 1.0.1 and 1.0.0, so each answer differs from the one before
        // and a stale answer would show.
        const auto offered = (i % 2 == 0) ? "1.0.1" : "1.0.0";
        server.setReply (200, documentOffering (offered));
        checker->startManualCheck (someTimeMs + i);

        ASSERT_TRUE (waitUntilFinished (*checker));

        const auto snapshot = checker->getSnapshot();
        EXPECT_EQ (snapshot.latestVersion, offered);
        EXPECT_EQ (snapshot.status, i % 2 == 0 ? PluginUpdateChecker::updateAvailable : PluginUpdateChecker::noUpdate);
    }

    // The last start time is kept in memory even though no save succeeded.
    EXPECT_EQ (checker->getSnapshot().lastCheckTime, someTimeMs + 9);
    // The checker is destroyed before the blocking file is removed. deleteFile succeeding confirms
    // the path is still the plain file and not a folder.
    checker.reset();
    EXPECT_TRUE (blockedFolder.deleteFile());
}

TEST_F (UpdateCheckerTest, DeeplyNestedDocumentFailsAndTheHostLives)
{
    constexpr auto cap = PluginUpdateChecker::maxDocumentBytes;

    // The first body is cap open brackets, as deep as a body within the cap can go. The second
    // nests 500 objects inside an otherwise valid document, and the test expects it to fail as
    // well.
    const juce::String bodies[] = {
        juce::String::repeatedString ("[", cap),
        R"({"latestVersion": "1.0.1", "x": )" + juce::String::repeatedString (R"({"a": )", 500) + "0"
            + juce::String::repeatedString ("}", 500) + "}",
    };

    for (const auto& body : bodies)
    {
        // Keeps each body within the size cap, so the failure comes from the nesting rule and not
        // from the cap.
        ASSERT_LE (body.getNumBytesAsUTF8(), (size_t) cap);
        server.setReply (200, body);

        auto checker = makeChecker();
        checker->startManualCheck (someTimeMs);
        ASSERT_TRUE (waitUntilFinished (*checker));
        EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::failed);
    }
}

TEST_F (UpdateCheckerTest, RedirectsAreFollowedAtMostThreeTimesAndNeverOutOfHttp)
{
    // Unknown paths answer 404, so any redirect that resolves to the wrong place fails instead of
    // passing by chance.
    server.setReply (404, {});
    server.setReplyFor ("/plugin-version.json", { 200, documentOffering ("1.0.1") });

    // A redirect reply has an empty body and carries its target as the Location value.
    const auto redirect = [] (int statusCode, const juce::String& location) {
        return LocalHttpServer::Reply { statusCode, {}, LocalHttpServer::Behaviour::answer, location };
    };

    // The chain makes /hop1 one redirect from the document, /hop3 three and /hop4 four. The cases
    // show that three are followed and a fourth fails.
    server.setReplyFor ("/hop1", redirect (302, "/plugin-version.json"));
    server.setReplyFor ("/hop2", redirect (301, "/hop1"));
    server.setReplyFor ("/hop3", redirect (307, "/hop2"));
    server.setReplyFor ("/hop4", redirect (308, "/hop3"));
    // "target" resolves against the folder of the redirecting path and becomes /folder/target.
    server.setReplyFor ("/folder/relative", redirect (303, "target"));
    server.setReplyFor ("/folder/target", { 200, documentOffering ("1.0.1") });
    server.setReplyFor ("/absolute", redirect (302, server.documentUrl()));
    // A scheme-relative target keeps the port from the server's URL and takes the scheme of the
    // current request.
    server.setReplyFor ("/scheme-relative",
                        redirect (302, "//127.0.0.1:" + server.documentUrl().fromLastOccurrenceOf (":", false, false)));
    // Redirects to file or ftp schemes, and a redirect without a Location, must all end in
    // failure.
    server.setReplyFor ("/to-file", redirect (302, "file:///etc/hostname"));
    server.setReplyFor ("/to-ftp", redirect (302, "ftp://127.0.0.1/plugin-version.json"));
    server.setReplyFor ("/without-location", redirect (302, {}));

    struct Case
    {
        const char* path;
        Status expected;
    };

    const Case cases[] = {
        { "/hop1", PluginUpdateChecker::updateAvailable },
        { "/hop3", PluginUpdateChecker::updateAvailable },
        { "/hop4", PluginUpdateChecker::failed },
        { "/folder/relative", PluginUpdateChecker::updateAvailable },
        { "/absolute", PluginUpdateChecker::updateAvailable },
        { "/scheme-relative", PluginUpdateChecker::updateAvailable },
        { "/to-file", PluginUpdateChecker::failed },
        { "/to-ftp", PluginUpdateChecker::failed },
        { "/without-location", PluginUpdateChecker::failed },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        auto checker = makeChecker (server.urlFor (c.path));
        checker->startManualCheck (someTimeMs);
        ASSERT_TRUE (waitUntilFinished (*checker));
        EXPECT_EQ (checker->getSnapshot().status, c.expected);
    }
}

// A server that drips the document just fast enough for the transfer's low-speed limit would
// take 16 s; the check's own deadline ends it first. One that finishes in time is read as usual.
TEST_F (UpdateCheckerTest, DrippedDocumentEndsAtTheDeadline)
{
    // Kept short so that the deadline case runs in seconds. It is passed as the checker's third
    // constructor argument.
    constexpr int deadlineMs = 1500;

    struct Case
    {
        const char* name;
        juce::String body;
        Status expected;
    };

    // The short document drips in well within the deadline, while the padded one, at the size cap,
    // takes longer.
    const Case cases[] = {
        { "short drip", documentOffering ("1.0.1"), PluginUpdateChecker::updateAvailable },
        { "drip of the largest document",
          documentOffering ("1.0.1").paddedRight (' ', PluginUpdateChecker::maxDocumentBytes),
          PluginUpdateChecker::failed },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        server.setReply ({ 200, c.body, LocalHttpServer::Behaviour::drip });

        PluginUpdateChecker checker ("1.0.0", server.documentUrl(), deadlineMs);
        const auto start = juce::Time::getMillisecondCounterHiRes();
        checker.startManualCheck (someTimeMs);
        ASSERT_TRUE (waitUntilFinished (checker));
        const auto elapsedMs = juce::Time::getMillisecondCounterHiRes() - start;

        EXPECT_EQ (checker.getSnapshot().status, c.expected);

        // A failure must take at least the deadline, which shows the deadline ended it and not an
        // earlier error. A success must come in under it.
        if (c.expected == PluginUpdateChecker::failed)
            EXPECT_GE (elapsedMs, deadlineMs);
        else
            EXPECT_LT (elapsedMs, deadlineMs);
    }
}

// Closing the window must not wait for the network, whatever the server does; the download left
// behind ends on its own and leaves nothing running.
TEST_F (UpdateCheckerTest, CheckerWithAHungRequestIsDestroyedPromptly)
{
    // The bound covers only the destructor, measured while the request is still blocked.
    constexpr double destructorBoundMs = 500.0; // generous: the checker aims at well under 100 ms

    struct Case
    {
        const char* name;
        LocalHttpServer::Behaviour behaviour;
        const char* scheme;
    };

    // The https case stalls in the TLS handshake, because the server accepts the connection but
    // never answers.
    const Case cases[] = {
        { "never answers the request", LocalHttpServer::Behaviour::neverAnswer, "http" },
        { "stalls in the body", LocalHttpServer::Behaviour::stallInBody, "http" },
        { "accepts but never speaks TLS", LocalHttpServer::Behaviour::neverAnswer, "https" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        server.setReply ({ 200, documentOffering ("1.0.1"), c.behaviour });

        auto checker = makeChecker (server.urlFor ("/plugin-version.json", c.scheme));
        // Both counts are taken relative to the start of the case, since downloads from earlier
        // cases may still be ending and the download count is process-wide.
        const auto requestsBefore = server.requestCount();
        const auto downloadsBefore = PluginUpdateChecker::getNumberOfRunningDownloads();
        checker->startManualCheck (someTimeMs);
        // Waiting until the server has counted the request ensures the checker is destroyed while
        // its request is blocked.
        ASSERT_TRUE (waitFor ([&] { return server.requestCount() == requestsBefore + 1; }, 5000));
        EXPECT_EQ (checker->getSnapshot().status, PluginUpdateChecker::checking);
        // The started check adds exactly one running download.
        EXPECT_EQ (PluginUpdateChecker::getNumberOfRunningDownloads(), downloadsBefore + 1);

        const auto start = juce::Time::getMillisecondCounterHiRes();
        checker.reset();
        const auto elapsedMs = juce::Time::getMillisecondCounterHiRes() - start;

        std::cout << "[ figure   ] destructor with a server that " << c.name << ": " << elapsedMs << " ms\n";
        EXPECT_LT (elapsedMs, destructorBoundMs);

#if JUCE_WINDOWS
        // WinINet under Wine never wakes a cancelled request that the server leaves hanging; the
        // request holds its own state, so it is left to the end of the process, as the window's
        // closing must not wait for it.
        std::cout << "[ figure   ] downloads still blocked after the window closed: "
                  << PluginUpdateChecker::getNumberOfRunningDownloads() << "\n";
#else
        // Curl ends the abandoned request at its connection time-out.
        EXPECT_TRUE (waitFor ([] { return PluginUpdateChecker::getNumberOfRunningDownloads() == 0; },
                              PluginUpdateChecker::connectionTimeoutMs + 4000));
        // Reported as a figure rather than asserted, since the time depends on the transfer
        // library's timeout.
        std::cout << "[ figure   ] the download left behind ended " << juce::Time::getMillisecondCounterHiRes() - start
                  << " ms after the window closed\n";
#endif
    }
}

#if JUCE_LINUX
// The product web site over real HTTPS: a Python server with a certificate from a throw-away
// authority, which is added to the CA bundle that libcurl reads. The bundle is replaced only in a
// private mount namespace of this test process, so the machine's own bundle is untouched. The
// namespace belongs to this thread and to the threads it starts from then on, which include the
// checker's.
struct HttpsUpdateTest : UpdateCheckerTest
{
    // The CA bundle path that libcurl reads here; it is replaced only inside this process's mount
    // namespace.
    static constexpr const char* caBundle = "/etc/ssl/certs/ca-certificates.crt";

    // getNonexistentChildFile gives each test a fresh folder for keys, certificates, the bundle
    // and the port file.
    juce::File folder =
        juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("SonvaleHttps", "", false);
    juce::ChildProcess httpsServer;
    // Stays 0 until the server writes its port, and the SetUp assertions require a positive value.
    int httpsPort = 0;

    void SetUp() override
    {
        // Runs the base checks first, so the plain server and the clean settings file are ready as
        // in the other tests.
        UpdateCheckerTest::SetUp();
        ASSERT_TRUE (folder.createDirectory());
        ASSERT_TRUE (juce::File (caBundle).existsAsFile()) << caBundle;

        const auto path = [this] (const char* name) { return folder.getChildFile (name).getFullPathName(); };
        // Options for a new unencrypted P-256 key, shared by the authority and the server
        // certificate.
        const juce::StringArray ecKey { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes" };

        ASSERT_TRUE (folder.getChildFile ("server.ext")
                         .replaceWithText ("subjectAltName = IP:127.0.0.1\nbasicConstraints = CA:FALSE\n"
                                           "extendedKeyUsage = serverAuth\n"));
        // Appends the key options and the remaining arguments to the command, then runs it with
        // run.
        const auto newKeyAnd = [&] (juce::StringArray command, const juce::StringArray& rest)
        {
            command.addArray (ecKey);
            command.addArray (rest);
            return run (command);
        };

        // A self-signed authority valid for two days, made fresh on every run.
        ASSERT_TRUE (
            newKeyAnd ({ "openssl", "req", "-x509" }, { "-keyout", path ("ca.key"), "-out", path ("ca.pem"), "-days",
                                                        "2", "-subj", "/CN=Sonvale Test Authority" }));
        ASSERT_TRUE (newKeyAnd ({ "openssl", "req" }, { "-keyout", path ("server.key"), "-out", path ("server.csr"),
                                                        "-subj", "/CN=127.0.0.1" }));
        // Signs the server request with the authority and the extension file, creating a serial
        // file as needed.
        ASSERT_TRUE (run ({ "openssl", "x509", "-req", "-in", path ("server.csr"), "-CA", path ("ca.pem"), "-CAkey",
                            path ("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", path ("server.ext"), "-out",
                            path ("server.pem") }));

        // The system bundle followed by the test authority, so both the usual roots and the test
        // authority are trusted.
        const auto bundle = folder.getChildFile ("bundle.crt");
        ASSERT_TRUE (bundle.replaceWithText (juce::File (caBundle).loadFileAsString() + "\n"
                                             + folder.getChildFile ("ca.pem").loadFileAsString()));

        // unshare needs privileges. Without them the test is skipped, and TearDown still removes
        // the folder.
        if (unshare (CLONE_NEWNS) != 0)
            GTEST_SKIP() << "needs a private mount namespace: run the tests through scripts/netns.sh";

        // Marks every mount private first, so the bind mount below cannot propagate out of this
        // namespace.
        ASSERT_EQ (mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror (errno);
        // Mounts the extended bundle over the system path, for this namespace only.
        ASSERT_EQ (mount (bundle.getFullPathName().toRawUTF8(), caBundle, nullptr, MS_BIND, nullptr), 0)
            << std::strerror (errno);

        const auto python = juce::File ("/usr/bin/python3").existsAsFile() ? "/usr/bin/python3" : "python3";
        const auto portFile = folder.getChildFile ("port");
        // The server script is given the certificate, the key and a file in which to write the
        // port it picked.
        ASSERT_TRUE (httpsServer.start (
            { python, SONVALE_HTTPS_SERVER, path ("server.pem"), path ("server.key"), portFile.getFullPathName() }));
        // The port file appears only once the server has a port, so its presence is the signal to
        // go on.
        ASSERT_TRUE (waitFor ([&] { return portFile.existsAsFile(); }, 10000));
        httpsPort = portFile.loadFileAsString().getIntValue();
        ASSERT_GT (httpsPort, 0);
    }

    void TearDown() override
    {
        // Ends the Python server and removes the keys and certificates.
        httpsServer.kill();
        folder.deleteRecursively();
    }

    juce::String httpsUrl (const juce::String& path) const
    {
        return "https://127.0.0.1:" + juce::String (httpsPort) + path;
    }

    // Asks the HTTPS server's /redirect path to redirect to the escaped target, which lets a chain
    // begin on HTTPS.
    juce::String httpsRedirectTo (const juce::String& url) const
    {
        return httpsUrl ("/redirect?to=" + juce::URL::addEscapeChars (url, true));
    }

    // Reports the command and its output through EXPECT on failure, and returns the result so
    // callers can ASSERT on it.
    static bool run (const juce::StringArray& command)
    {
        juce::ChildProcess process;

        if (!process.start (command))
            return false;

        // The output is read before waiting, so it can be shown if the command fails.
        const auto output = process.readAllProcessOutput();
        const auto finished = process.waitForProcessToFinish (30000);
        EXPECT_TRUE (finished && process.getExitCode() == 0) << command.joinIntoString (" ") << "\n" << output;
        return finished && process.getExitCode() == 0;
    }
};

TEST_F (HttpsUpdateTest, RedirectsNeverLeaveHttps)
{
    server.setReply (200, documentOffering ("1.0.1"));
    // A plain request redirected to HTTPS is allowed: a move to a stricter scheme.
    server.setReplyFor ("/to-https",
                        { 302, {}, LocalHttpServer::Behaviour::answer, httpsUrl ("/plugin-version.json") });
    // This chain goes plain, then HTTPS, then back to plain, and the last hop must be refused.
    server.setReplyFor ("/to-https-then-http",
                        { 302, {}, LocalHttpServer::Behaviour::answer, httpsRedirectTo (server.documentUrl()) });

    struct Case
    {
        const char* name;
        juce::String url;
        Status expected;
        // The number of requests the plain server should see. A count of 0 for https to http shows
        // the refused hop is never requested at all.
        int plainRequests;
    };

    const Case cases[] = {
        { "https", httpsUrl ("/plugin-version.json"), PluginUpdateChecker::updateAvailable, 0 },
        { "https to https", httpsRedirectTo ("/plugin-version.json"), PluginUpdateChecker::updateAvailable, 0 },
        { "https to http", httpsRedirectTo (server.documentUrl()), PluginUpdateChecker::failed, 0 },
        { "http to https", server.urlFor ("/to-https"), PluginUpdateChecker::updateAvailable, 1 },
        { "http to https to http", server.urlFor ("/to-https-then-http"), PluginUpdateChecker::failed, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The plain server lives across the cases, so its count is taken relative to this case.
        const auto requestsBefore = server.requestCount();

        auto checker = makeChecker (c.url);
        checker->startManualCheck (someTimeMs);
        ASSERT_TRUE (waitUntilFinished (*checker));
        EXPECT_EQ (checker->getSnapshot().status, c.expected);
        EXPECT_EQ (server.requestCount() - requestsBefore, c.plainRequests);
    }
}
#endif

// Two windows open at once, each with its own checker, write the settings in turn; each write is
// made to the file as the other left it, so neither loses the other's key.
TEST_F (UpdateCheckerTest, TwoWindowsKeepEachOthersSettings)
{
    server.setReply (200, documentOffering ("1.0.1"));

    auto first = makeChecker();
    auto second = makeChecker();

    // The second window checks first, so both windows hold an offer of 1.0.1 before either saves a
    // dismissal.
    second->startManualCheck (someTimeMs);
    ASSERT_TRUE (waitUntilFinished (*second));
    ASSERT_EQ (second->getSnapshot().status, PluginUpdateChecker::updateAvailable);

    // The first window's check saves a later time, after the second window's save of someTimeMs.
    first->startManualCheck (someTimeMs + 1);
    ASSERT_TRUE (waitUntilFinished (*first));
    EXPECT_EQ (storedSetting ("lastUpdateCheckTimestamp").getDoubleValue(), (double) (someTimeMs + 1));

    // The dismissal from the second window must keep the first window's newer timestamp in the
    // file, not overwrite it with its own older time.
    second->dismissCurrentUpdate();
    EXPECT_EQ (storedSetting ("dismissedUpdateVersion"), "1.0.1");
    EXPECT_EQ (storedSetting ("lastUpdateCheckTimestamp").getDoubleValue(), (double) (someTimeMs + 1));

    // The version dismissed in the other window is not offered here either.
    first->startManualCheck (someTimeMs + 2);
    ASSERT_TRUE (waitUntilFinished (*first));
    EXPECT_EQ (first->getSnapshot().status, PluginUpdateChecker::noUpdate);
    EXPECT_EQ (storedSetting ("lastUpdateCheckTimestamp").getDoubleValue(), (double) (someTimeMs + 2));
    EXPECT_EQ (storedSetting ("dismissedUpdateVersion"), "1.0.1");

    first.reset();
    second.reset();

    // A reopened window loads the merged file: the latest time from the first window and the
    // dismissal from the second.
    auto reopened = makeChecker();
    EXPECT_EQ (reopened->getSnapshot().lastCheckTime, someTimeMs + 2);
    reopened->startManualCheck (someTimeMs + 3);
    ASSERT_TRUE (waitUntilFinished (*reopened));
    EXPECT_EQ (reopened->getSnapshot().status, PluginUpdateChecker::noUpdate);
}

// The document's bytes as they come from the network: the parser refuses what is not well-formed
// UTF-8 wherever it stands, and ignores nothing after the document.
TEST (UpdateEvaluation, DocumentBytesMustBeWellFormedUtf8)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        bool isValid;
    };

    // Opens a string value, so each case's bytes land inside a JSON string unless the case places
    // them elsewhere.
    const std::string offer = R"({"latestVersion": "2.0.0", "notes": ")";
    // Well-formed two-byte and four-byte characters are accepted. Stray, overlong, surrogate,
    // out-of-range and truncated sequences are refused, and so are any bytes after the document.
    const Case cases[] = {
        { "plain", offer + "caf\xc3\xa9\"}", true },
        { "four-byte character", offer + "\xf0\x9f\x8e\xa7\"}", true },
        { "lone continuation byte", offer + "\x80\"}", false },
        { "overlong slash", offer + "\xc0\xaf\"}", false },
        { "encoded surrogate", offer + "\xed\xa0\x80\"}", false },
        { "past U+10FFFF", offer + "\xf4\x90\x80\x80\"}", false },
        { "cut off at the end of the string", offer + "\xe2\x82\"}", false },
        { "outside any string", std::string (R"({"latestVersion": "2.0.0"} )") + "\xc3\xa9", false },
        { "zero byte after the document", std::string (R"({"latestVersion": "2.0.0"})") + '\0', false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The pointer-and-size overload is used, so a zero byte after the document reaches the
        // parser instead of ending the text early.
        const auto e = SonvaleUpdate::evaluateUpdateJson (c.bytes.data(), c.bytes.size(), "1.0.0", {});
        EXPECT_EQ (e.isValid, c.isValid);
        EXPECT_EQ (e.updateAvailable, c.isValid);
    }
}
