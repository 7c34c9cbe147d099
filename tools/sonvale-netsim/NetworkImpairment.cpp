#include "NetworkImpairment.h"
#include "ReceiverSimulation.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstdlib>

namespace
{
// A heavy-tailed draw can be absurdly large; no network holds a datagram this long.
constexpr double longestJitterMs = 2000.0;
constexpr double paretoShape = 1.5;
constexpr double duplicateGapMs = 0.01;

// "busy Wi-Fi" is typed as busy-wifi, "wired LAN" as wired.
std::string commandLineName (const std::string& name)
{
    std::string lower;
    for (auto c : name)
        lower += c == ' ' ? '-' : (char) std::tolower ((unsigned char) c);
    for (auto [from, to] : { std::pair<std::string, std::string> { "wi-fi", "wifi" }, { "-lan", "" } })
        if (const auto at = lower.find (from); at != std::string::npos)
            lower.replace (at, from.size(), to);
    return lower;
}

bool parseNumber (const std::string& text, double& value, bool& percent)
{
    percent = !text.empty() && text.back() == '%';
    const auto digits = percent ? text.substr (0, text.size() - 1) : text;
    if (digits.empty() || digits.find_first_not_of ("0123456789.") != std::string::npos)
        return false;

    char* end = nullptr;
    value = std::strtod (digits.c_str(), &end);
    return end == digits.c_str() + digits.size() && std::isfinite (value);
}
} // namespace

const std::vector<NetworkImpairment::Profile>& NetworkImpairment::profiles()
{
    // The networks are the engine simulator's, so that the relay's figures and the simulator's
    // describe the same conditions. Profiles that script the sender (pauses, rate changes) or fixed
    // events are the simulator's alone.
    static const std::vector<Profile> table = []
    {
        std::vector<Profile> list;
        for (auto& network : ReceiverSimulation::profiles())
        {
            if (network.pauseEverySeconds > 0.0 || network.rateChangeEverySeconds > 0.0
                || network.reorderEverySeconds > 0.0 || !network.stallsAt.empty())
                continue;

            Profile profile;
            profile.name = commandLineName (network.name);
            profile.description = network.name;
            profile.delayMs = network.latencySeconds * 1000.0;
            profile.jitterMs = network.jitterSeconds * 1000.0;
            profile.stallEverySeconds = network.stallEverySeconds;
            profile.stallMinMs = network.stallMinSeconds * 1000.0;
            profile.stallMaxMs = network.stallMaxSeconds * 1000.0;
            profile.loss = network.lossRate;
            list.push_back (profile);
        }
        return list;
    }();
    return table;
}

const NetworkImpairment::Profile* NetworkImpairment::findProfile (const std::string& name)
{
    for (auto& profile : profiles())
        if (profile.name == name)
            return &profile;
    return nullptr;
}

const std::vector<NetworkImpairment::Parameter>& NetworkImpairment::parameters()
{
    static const std::vector<Parameter> list {
        { "delay-ms", "fixed delay of every datagram, ms" },
        { "jitter-ms", "mean random extra delay, ms" },
        { "jitter", "shape of the extra delay: exponential or pareto (heavy-tailed, same mean)" },
        { "stall-every", "mean seconds between stalls, 0 for none" },
        { "stall-ms", "a stall's length, MIN-MAX ms, drawn evenly" },
        { "loss", "fraction of datagrams lost, e.g. 0.5%" },
        { "reorder", "fraction of datagrams held back so that later ones overtake them" },
        { "reorder-ms", "how long a reordered datagram is held back, ms" },
        { "duplicate", "fraction of datagrams delivered twice" },
    };
    return list;
}

bool NetworkImpairment::setParameter (Profile& profile, const std::string& name, const std::string& value,
                                      std::string& error)
{
    error.clear();

    if (name == "jitter")
    {
        if (value == "exponential")
            profile.jitterShape = JitterShape::exponential;
        else if (value == "pareto")
            profile.jitterShape = JitterShape::pareto;
        else
            error = "jitter must be exponential or pareto";
        return error.empty();
    }

    if (name == "stall-ms")
    {
        const auto dash = value.find ('-');
        double low = 0.0, high = 0.0;
        bool percentLow = false, percentHigh = false;
        if (dash == std::string::npos || !parseNumber (value.substr (0, dash), low, percentLow)
            || !parseNumber (value.substr (dash + 1), high, percentHigh) || percentLow || percentHigh || low > high
            || high > 10000.0)
        {
            error = "stall-ms must be MIN-MAX in ms, at most 10000";
            return false;
        }
        profile.stallMinMs = low;
        profile.stallMaxMs = high;
        return true;
    }

    double number = 0.0;
    bool percent = false;
    if (!parseNumber (value, number, percent))
    {
        error = name + " needs a number, not \"" + value + "\"";
        return false;
    }

    const auto fraction = percent ? number / 100.0 : number;
    const auto setMs = [&] (double& field)
    {
        if (percent || number > 10000.0)
            error = name + " must be a time from 0 to 10000 ms";
        else
            field = number;
    };
    const auto setFraction = [&] (double& field)
    {
        if (fraction > 1.0)
            error = name + " must be a fraction from 0 to 1, or a percentage";
        else
            field = fraction;
    };

    if (name == "delay-ms")
        setMs (profile.delayMs);
    else if (name == "jitter-ms")
        setMs (profile.jitterMs);
    else if (name == "reorder-ms")
        setMs (profile.reorderMs);
    else if (name == "stall-every")
    {
        if (percent || number > 86400.0)
            error = "stall-every must be seconds, at most a day";
        else
            profile.stallEverySeconds = number;
    }
    else if (name == "loss")
        setFraction (profile.loss);
    else if (name == "reorder")
        setFraction (profile.reorder);
    else if (name == "duplicate")
        setFraction (profile.duplicate);
    else
        error = "unknown parameter " + name;

    return error.empty();
}

NetworkImpairment::NetworkImpairment (const Profile& profileToUse, std::uint64_t seed)
    : profile (profileToUse), state (seed ^ 0x9e3779b97f4a7c15ull)
{
}

double NetworkImpairment::uniform() noexcept
{
    // splitmix64: a fixed, portable sequence, unlike the standard library's distributions.
    auto z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return (double) (z >> 11) * (1.0 / 9007199254740992.0);
}

double NetworkImpairment::jitter() noexcept
{
    if (profile.jitterMs <= 0.0)
        return 0.0;

    const auto u = uniform();
    if (profile.jitterShape == JitterShape::exponential)
        return -profile.jitterMs * std::log1p (-u);

    // Lomax (Pareto from zero) with the same mean: scale × ((1 - u)^(-1/shape) - 1).
    const auto scale = profile.jitterMs * (paretoShape - 1.0);
    return std::min (longestJitterMs, scale * (std::pow (1.0 - u, -1.0 / paretoShape) - 1.0));
}

double NetworkImpairment::stallHold (double arrivalMs) noexcept
{
    if (profile.stallEverySeconds <= 0.0)
        return 0.0;

    const auto scheduleNext = [this] (double fromMs)
    {
        stallStartMs = fromMs - profile.stallEverySeconds * 1000.0 * std::log1p (-uniform());
        stallEndMs = stallStartMs + profile.stallMinMs + (profile.stallMaxMs - profile.stallMinMs) * uniform();
        stallCounted = false;
    };

    if (stallStartMs < 0.0)
        scheduleNext (arrivalMs);

    // A stall counts once time has reached it, whether or not a datagram fell into it.
    while (arrivalMs >= stallEndMs)
    {
        stalls += stallCounted ? 0 : 1;
        scheduleNext (stallEndMs);
    }

    if (arrivalMs < stallStartMs)
        return 0.0;

    if (!stallCounted)
    {
        ++stalls;
        stallCounted = true;
    }
    return stallEndMs - arrivalMs;
}

std::vector<NetworkImpairment::Delivery> NetworkImpairment::route (double arrivalMs)
{
    std::vector<Delivery> deliveries;

    // Every draw is made for every datagram, so one parameter's change does not reshuffle the others.
    const auto lost = uniform() < profile.loss;
    const auto reordered = uniform() < profile.reorder && profile.reorderMs > 0.0;
    const auto duplicated = uniform() < profile.duplicate;
    const auto extra = jitter();
    const auto hold = stallHold (arrivalMs);

    if (lost)
        return deliveries;

    // Each datagram draws its own delay, but the network is a queue: a datagram never leaves
    // before the one ahead of it (senders burst, and a real link does not shuffle a burst), unless
    // it is one of those held back to be reordered. A stall holds everything that comes during it
    // and lets it all go when it ends.
    auto at = std::max (arrivalMs + hold + profile.delayMs + extra, lastInOrderMs);
    if (reordered)
        at += profile.reorderMs;
    else
        lastInOrderMs = at;

    deliveries.push_back ({ at, false, reordered });
    if (duplicated)
        deliveries.push_back ({ at + duplicateGapMs, true, false });

    return deliveries;
}
