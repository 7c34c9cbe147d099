/*
 * Wraps one ReceiveEngine behind the C interface: the opaque handle holds the engine built from
 * the caller's config, and each entry point forwards to it after checking its pointers, so a NULL
 * handle or stats pointer makes a call do nothing. Creation checks the config, builds the engine,
 * and hands out NULL when the config is refused, the engine reports itself invalid or allocation
 * throws, so callers only ever see a usable handle or NULL.
 */
#include "sonvale_receiver.h"

#include "ReceiveEngine.h"

#include <new>

struct sonvale_receiver
{
    explicit sonvale_receiver (const sonvale_receiver_config& config) : engine (config) {}
    SonvaleReceiver::ReceiveEngine engine;
};

extern "C"
{

    const char* sonvale_receiver_config_error (const sonvale_receiver_config* config)
    {
        if (config == nullptr)
            return "no config given";
        return SonvaleReceiver::ReceiveEngine::configError (*config);
    }

    sonvale_receiver* sonvale_receiver_create (const sonvale_receiver_config* config)
    {
        if (sonvale_receiver_config_error (config) != nullptr)
            return nullptr;

        // The engine's buffers are allocated here, once; an allocation that fails is a NULL.
        try
        {
            auto* receiver = new sonvale_receiver (*config);
            // A config that passes the check can still leave the engine unusable; it reports that
            // only after construction, so the half-built receiver is freed here rather than handed
            // out.
            if (!receiver->engine.isValid())
            {
                delete receiver;
                return nullptr;
            }
            return receiver;
        }
        catch (const std::bad_alloc&)
        {
            return nullptr;
        }
    }

    void sonvale_receiver_push (sonvale_receiver* receiver, const void* datagram, size_t size, double arrivalSeconds)
    {
        if (receiver != nullptr)
            receiver->engine.push (datagram, size, arrivalSeconds);
    }

    void sonvale_receiver_render (sonvale_receiver* receiver, float* interleaved, int frames, double callbackSeconds)
    {
        if (receiver != nullptr)
            receiver->engine.render (interleaved, frames, callbackSeconds);
    }

    void sonvale_receiver_get_stats (const sonvale_receiver* receiver, sonvale_receiver_stats* stats)
    {
        if (receiver != nullptr && stats != nullptr)
            receiver->engine.getStats (*stats);
    }

    // Deleting a null pointer does nothing, so destroying a NULL handle is allowed; the engine's
    // buffers go with the handle.
    void sonvale_receiver_destroy (sonvale_receiver* receiver) { delete receiver; }
}
