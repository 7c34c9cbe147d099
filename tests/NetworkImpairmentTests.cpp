/*
 * Runs NetworkImpairment::route over streams of sends and checks the deliveries it returns: the
 * same seed gives the same times and another seed others, loss, duplication and reordering come at
 * their set rates, jitter delays without letting a burst overtake itself, pareto jitter has the
 * exponential mean with a longer tail, and stalls silence the stream and then release it together.
 * A helper records each delivery with the index of the send that caused it, so duplicates and
 * overtaking can be traced back to their source. The last tests parse parameters by name, with an
 * error text on refusal, and look up the named profiles.
 */
#include "NetworkImpairment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{
// Spacing between sends in milliseconds, 256 / 48 ≈ 5.333 ms, so 20000 sends span about 107 s and
// two minutes hold 22500.
constexpr double packetIntervalMs = 256.0 / 48.0; // a 256-frame packet at 48 kHz

// Only the name is set, so each test turns on just what it measures; the jitter test's
// one-delivery assertion relies on a default profile adding no loss, duplication or stall.
NetworkImpairment::Profile quiet()
{
    NetworkImpairment::Profile profile;
    profile.name = "test";
    return profile;
}

// Routes a steady stream of datagrams; each delivery with the index of its datagram.
struct Routed
{
    // In the order route returned them; a duplicated send appears twice with the same index.
    std::vector<std::pair<int, NetworkImpairment::Delivery>> deliveries;
    // Sends for which route returned no delivery at all.
    int lost = 0;
};

// Send i goes at 1000 ms plus i intervals, e.g. i = 3 at 1016 ms, and an empty result counts as a
// loss.
Routed routeStream (NetworkImpairment& network, int count)
{
    Routed routed;
    for (int i = 0; i < count; ++i)
    {
        const auto out = network.route (1000.0 + i * packetIntervalMs);
        routed.lost += out.empty() ? 1 : 0;
        for (auto& d : out)
            routed.deliveries.emplace_back (i, d);
    }
    return routed;
}
} // namespace

TEST (NetworkImpairment, TheSameSeedGivesTheSameDeliveriesAndAnotherSeedOthers)
{
    // busy-wifi has jitter, stalls and loss (see the last test), so each seed shapes many draws.
    const auto* busy = NetworkImpairment::findProfile ("busy-wifi");
    ASSERT_NE (busy, nullptr);

    // a and b share seed 7 and must match delivery for delivery; c with seed 8 must differ in
    // count or in some delivery time.
    NetworkImpairment a (*busy, 7), b (*busy, 7), c (*busy, 8);
    const auto ra = routeStream (a, 20000), rb = routeStream (b, 20000), rc = routeStream (c, 20000);

    // Sizes are compared first so that the loop below cannot index past rb.
    ASSERT_EQ (ra.deliveries.size(), rb.deliveries.size());
    for (size_t i = 0; i < ra.deliveries.size(); ++i)
        EXPECT_EQ (ra.deliveries[i].second.atMs, rb.deliveries[i].second.atMs);

    // The size check comes before std::equal, which walks rc for as many elements as ra holds.
    const auto sameAsC = ra.deliveries.size() == rc.deliveries.size()
                         && std::equal (ra.deliveries.begin(), ra.deliveries.end(), rc.deliveries.begin(),
                                        [] (auto& x, auto& y) { return x.second.atMs == y.second.atMs; });
    EXPECT_FALSE (sameAsC);
}

TEST (NetworkImpairment, LossDuplicationAndReorderingComeAtTheirRates)
{
    auto profile = quiet();
    profile.loss = 0.02;
    profile.duplicate = 0.01;
    profile.reorder = 0.01;
    // Three intervals back, so a held datagram is passed by the sends after it.
    profile.reorderMs = 3.0 * packetIntervalMs;

    NetworkImpairment network (profile, 3);
    constexpr int count = 100000;
    const auto routed = routeStream (network, count);

    int duplicates = 0, reordered = 0;
    for (auto& [index, d] : routed.deliveries)
    {
        duplicates += d.duplicate ? 1 : 0;
        reordered += d.reordered ? 1 : 0;
    }

    // Within about five standard deviations of the binomial counts.
    EXPECT_NEAR (routed.lost, 0.02 * count, 5.0 * std::sqrt (0.02 * count));
    // With 100000 sends at 1 % the expected 1000 allows ±5·√1000 ≈ ±158; the 2 % loss above
    // expects 2000 ± 224.
    EXPECT_NEAR (duplicates, 0.01 * count, 5.0 * std::sqrt (0.01 * count));
    EXPECT_NEAR (reordered, 0.01 * count, 5.0 * std::sqrt (0.01 * count));
}

TEST (NetworkImpairment, JitterDelaysEachDatagramButABurstKeepsItsOrder)
{
    auto profile = quiet();
    profile.delayMs = 1.0;
    profile.jitterMs = 2.0;

    // Evenly spaced datagrams, then bursts of four sent back to back, as a sender that fell behind
    // sends them.
    for (auto burst : { 1, 4 })
    {
        NetworkImpairment network (profile, 11);
        constexpr int count = 40000;
        // With burst 4, i / burst floors, so sends 0..3 all leave at 1000 ms and 4..7 at 1021.33
        // ms.
        const auto spacingMs = burst * 256.0 / 48.0;

        double totalExtra = 0.0, previous = 0.0;
        for (int i = 0; i < count; ++i)
        {
            const auto arrival = 1000.0 + (i / burst) * spacingMs;
            const auto out = network.route (arrival);
            ASSERT_EQ (out.size(), 1u);
            // The fixed delay is a floor; jitter and queueing only add to it.
            EXPECT_GE (out[0].atMs, arrival + profile.delayMs);
            // Delivery times never go backwards, so a datagram with a short draw waits for the one
            // ahead.
            EXPECT_GE (out[0].atMs, previous) << "datagram " << i << " overtook the one ahead of it";
            EXPECT_FALSE (out[0].reordered) << "only the reorder parameter holds a datagram back";
            // Everything beyond the fixed delay: the draw plus any wait behind earlier datagrams.
            totalExtra += out[0].atMs - arrival - profile.delayMs;
            previous = out[0].atMs;
        }

        // Spaced out, each datagram waits for its own draw and rarely for the one ahead; in bursts
        // the queue adds its wait.
        const auto meanExtra = totalExtra / count;
        // The mean draw is jitterMs (as the next test measures), so any queueing pushes the mean
        // above it; spaced sends stay within 30 % over it.
        EXPECT_GT (meanExtra, profile.jitterMs);
        if (burst == 1)
        {
            EXPECT_LT (meanExtra, 1.3 * profile.jitterMs);
        }
    }
}

TEST (NetworkImpairment, HeavyTailedJitterHasTheSameMeanButLongerOutliers)
{
    auto profile = quiet();
    profile.jitterMs = 2.0;

    // Sparse datagrams, so that the queue does not blur the draws.
    const auto draws = [&profile] (NetworkImpairment::JitterShape shape)
    {
        // The lambda changes the captured profile's shape, so both calls build a network from the
        // same profile and seed 5, differing only in shape.
        profile.jitterShape = shape;
        NetworkImpairment network (profile, 5);
        std::vector<double> extra;
        for (int i = 0; i < 200000; ++i)
        {
            // Sends 10 s apart, so the one ahead has long been delivered and each result minus its
            // arrival is one draw.
            const auto arrival = i * 10000.0;
            extra.push_back (network.route (arrival).front().atMs - arrival);
        }
        // Sorted so an index reads a quantile.
        std::sort (extra.begin(), extra.end());
        return extra;
    };

    const auto exponential = draws (NetworkImpairment::JitterShape::exponential);
    const auto pareto = draws (NetworkImpairment::JitterShape::pareto);
    const auto mean = [] (const std::vector<double>& v)
    {
        double sum = 0.0;
        for (auto x : v)
            sum += x;
        return sum / (double) v.size();
    };

    EXPECT_NEAR (mean (exponential), 2.0, 0.05);
    EXPECT_NEAR (mean (pareto), 2.0, 0.3); // a heavy tail converges slowly
    // 0.9999 × 200000 = 199980, the 99.99th percentile; there the pareto draw must exceed twice
    // the exponential one.
    const auto highest = (size_t) (0.9999 * (double) exponential.size());
    EXPECT_GT (pareto[highest], 2.0 * exponential[highest]);
}

TEST (NetworkImpairment, StallsHoldEverythingAndReleaseItInABurst)
{
    auto profile = quiet();
    profile.stallEverySeconds = 2.0;
    profile.stallMinMs = 30.0;
    profile.stallMaxMs = 150.0;

    NetworkImpairment network (profile, 3);
    // 120000 / 5.333 = 22500 sends.
    const auto count = (int) (120000.0 / packetIntervalMs); // two minutes
    const auto routed = routeStream (network, count);
    // Stalls delay but never drop, and the quiet profile loses nothing.
    ASSERT_EQ ((int) routed.deliveries.size(), count);

    int longGaps = 0, burstDeliveries = 0;
    double longestGap = 0.0;
    for (size_t i = 1; i < routed.deliveries.size(); ++i)
    {
        const auto gap = routed.deliveries[i].second.atMs - routed.deliveries[i - 1].second.atMs;
        longestGap = std::max (longestGap, gap);
        // A stall is at least 30 ms, but the last delivery before it may have gone out up to one
        // interval before the stall began, so the threshold is 30 ms less one interval.
        longGaps += gap >= 30.0 - packetIntervalMs ? 1 : 0;
        // Identical times mark datagrams released together when a stall ends.
        burstDeliveries += gap == 0.0 ? 1 : 0;
    }

    // About 60 stalls in two minutes, each a silence followed by what queued up behind it.
    EXPECT_NEAR (network.stallsSoFar(), 60, 25);
    // Each stall should leave one long gap, within two either way.
    EXPECT_NEAR (longGaps, network.stallsSoFar(), 2);
    // The longest stall, 150 ms, plus at most one interval of the same slack.
    EXPECT_LE (longestGap, 150.0 + packetIntervalMs);
    // A 30 ms stall alone holds back about 5.6 sends, so on average more than four per stall must
    // leave at once.
    EXPECT_GT (burstDeliveries, longGaps * 4);
}

TEST (NetworkImpairment, AReorderedDatagramIsOvertakenAndADuplicateFollowsItsOriginal)
{
    auto profile = quiet();
    profile.reorder = 0.05;
    // 2.5 intervals is 13.33 ms, so with no jitter the next send, 5.33 ms later, goes out first.
    profile.reorderMs = 2.5 * packetIntervalMs;
    profile.duplicate = 0.05;

    NetworkImpairment network (profile, 9);
    const auto routed = routeStream (network, 5000);

    int reordered = 0;
    for (size_t i = 0; i < routed.deliveries.size(); ++i)
    {
        const auto& [index, d] = routed.deliveries[i];
        // A duplicate must come right after its original in delivery order and strictly later in
        // time.
        if (d.duplicate)
        {
            ASSERT_GT (i, 0u);
            EXPECT_EQ (routed.deliveries[i - 1].first, index);
            EXPECT_GT (d.atMs, routed.deliveries[i - 1].second.atMs);
        }
        if (d.reordered)
        {
            ++reordered;
            // The next datagram (if not itself held back) goes out first.
            for (size_t j = i + 1; j < routed.deliveries.size() && routed.deliveries[j].first <= index + 1; ++j)
                if (routed.deliveries[j].first == index + 1 && !routed.deliveries[j].second.reordered)
                {
                    EXPECT_LT (routed.deliveries[j].second.atMs, d.atMs);
                }
        }
    }
    // About 250 are expected at 5 % of 5000.
    EXPECT_GT (reordered, 100);
}

TEST (NetworkImpairment, ParametersAreSetByNameAndBadValuesRefused)
{
    struct Case
    {
        const char* name;
        const char* value;
        bool accepted;
    };
    // Values ending in % are percentages, the others fractions; loss 2 and -1 % are refused,
    // stall-ms needs a min-max range with min not above max, and an unknown name such as bandwidth
    // is refused.
    const Case cases[] = {
        { "loss", "0.5%", true },        { "loss", "0.02", true },        { "loss", "2", false },
        { "loss", "-1%", false },        { "loss", "abc", false },        { "duplicate", "100%", true },
        { "reorder", "101%", false },    { "delay-ms", "12.5", true },    { "delay-ms", "5%", false },
        { "jitter-ms", "20000", false }, { "jitter", "pareto", true },    { "jitter", "gauss", false },
        { "stall-ms", "30-150", true },  { "stall-ms", "150-30", false }, { "stall-ms", "30", false },
        { "stall-every", "20", true },   { "reorder-ms", "8", true },     { "bandwidth", "1", false },
    };

    for (auto& c : cases)
    {
        auto profile = quiet();
        std::string error;
        EXPECT_EQ (NetworkImpairment::setParameter (profile, c.name, c.value, error), c.accepted)
            << c.name << " " << c.value << ": " << error;
        // error is filled exactly when a value is refused and left empty on success.
        EXPECT_EQ (error.empty(), c.accepted) << c.name << " " << c.value;
    }

    auto profile = quiet();
    std::string error;
    ASSERT_TRUE (NetworkImpairment::setParameter (profile, "loss", "0.5%", error));
    // 0.5 % is stored as the fraction 0.005.
    EXPECT_DOUBLE_EQ (profile.loss, 0.005);
    ASSERT_TRUE (NetworkImpairment::setParameter (profile, "stall-ms", "30-150", error));
    EXPECT_EQ (profile.stallMinMs, 30.0);
    EXPECT_EQ (profile.stallMaxMs, 150.0);
    ASSERT_TRUE (NetworkImpairment::setParameter (profile, "jitter", "pareto", error));
    EXPECT_EQ (profile.jitterShape, NetworkImpairment::JitterShape::pareto);

    // findProfile returns a pointer into the same table profiles() lists; an unknown name gives
    // nullptr.
    for (auto& p : NetworkImpairment::profiles())
        EXPECT_EQ (NetworkImpairment::findProfile (p.name), &p);
    EXPECT_EQ (NetworkImpairment::findProfile ("dial-up"), nullptr);
}

TEST (NetworkImpairment, TheNamedNetworksAreTheSimulatorsOwn)
{
    for (auto* name : { "wired", "good-wifi", "busy-wifi" })
        EXPECT_NE (NetworkImpairment::findProfile (name), nullptr) << name;

    // Busy Wi-Fi as the engine is measured against it: exponential jitter around 2 ms, stalls of
    // 30-150 ms about once every 20 s, 0.5 % loss.
    const auto& busy = *NetworkImpairment::findProfile ("busy-wifi");
    EXPECT_EQ (busy.description, "busy Wi-Fi");
    EXPECT_EQ (busy.jitterShape, NetworkImpairment::JitterShape::exponential);
    EXPECT_DOUBLE_EQ (busy.jitterMs, 2.0);
    EXPECT_DOUBLE_EQ (busy.stallEverySeconds, 20.0);
    EXPECT_DOUBLE_EQ (busy.stallMinMs, 30.0);
    EXPECT_DOUBLE_EQ (busy.stallMaxMs, 150.0);
    EXPECT_DOUBLE_EQ (busy.loss, 0.005);

    // The wired profile must be the calm one: under 1 ms of jitter, no loss and stalls turned off.
    const auto& wired = *NetworkImpairment::findProfile ("wired");
    EXPECT_LT (wired.jitterMs, 1.0);
    EXPECT_EQ (wired.loss, 0.0);
    EXPECT_EQ (wired.stallEverySeconds, 0.0);
}
