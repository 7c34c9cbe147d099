#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a network does to a stream of datagrams, one direction at a time: a fixed delay, random
// jitter drawn for each datagram (exponential, or heavy-tailed for the rare very late packet)
// through a queue that keeps their order, stalls during which nothing gets through and everything
// held comes out in a burst afterwards (as on busy Wi-Fi), loss, reordering and duplication. Seeded and driven by the
// caller's clock only, so the same seed and arrival times give the same deliveries on every platform. Plain C++: no
// framework, socket or clock.
class NetworkImpairment
{
public:
    enum class JitterShape
    {
        exponential,
        pareto
    };

    struct Profile
    {
        std::string name;
        std::string description;
        double delayMs = 0.0;  // every datagram
        double jitterMs = 0.0; // mean extra delay
        JitterShape jitterShape = JitterShape::exponential;
        double stallEverySeconds = 0.0; // mean time between stalls; 0: none
        double stallMinMs = 0.0;
        double stallMaxMs = 0.0;
        double loss = 0.0; // fractions, 0 to 1
        double reorder = 0.0;
        double reorderMs = 0.0; // how much longer a reordered datagram is held
        double duplicate = 0.0;
    };

    // The named networks (wired, good-wifi, busy-wifi), taken from the engine simulator's table.
    static const std::vector<Profile>& profiles();
    static const Profile* findProfile (const std::string& name);

    // Sets one parameter by its command-line name ("loss", "jitter-ms", ...) from text; false with
    // the reason in error when the name is unknown or the value out of range. Percentages take a
    // trailing '%'.
    static bool setParameter (Profile& profile, const std::string& name, const std::string& value, std::string& error);

    struct Parameter
    {
        const char* name;
        const char* meaning;
    };
    static const std::vector<Parameter>& parameters();

    NetworkImpairment (const Profile& profileToUse, std::uint64_t seed);

    struct Delivery
    {
        double atMs = 0.0;
        bool duplicate = false; // the second copy of a datagram
        bool reordered = false; // held so that later datagrams overtake it
    };

    // Decides the fate of a datagram that arrived at arrivalMs (non-decreasing from call to call):
    // none (lost), one, or two deliveries (duplicated), at or after arrivalMs.
    std::vector<Delivery> route (double arrivalMs);

    int stallsSoFar() const noexcept { return stalls; }
    const Profile& getProfile() const noexcept { return profile; }

private:
    double uniform() noexcept; // [0, 1)
    double jitter() noexcept;
    double stallHold (double arrivalMs) noexcept;

    Profile profile;
    std::uint64_t state;
    double lastInOrderMs = 0.0;
    double stallStartMs = -1.0;
    double stallEndMs = -1.0;
    int stalls = 0;
    bool stallCounted = false;
};
