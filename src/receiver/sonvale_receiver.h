/* Sonvale receive engine: turns the plug-in's audio datagrams into a steady output stream.

   The engine reads no clock of its own: every call carries its time in seconds on one
   monotonic time base of the caller's choosing (a simulator and a real device drive it alike).
   sonvale_receiver_push () is called from the network side and sonvale_receiver_render () from
   the audio callback; the two may run on two threads at once. render () never allocates, locks
   or waits. The engine never calls back into the application. */
#ifndef SONVALE_RECEIVER_H
#define SONVALE_RECEIVER_H

#include <stddef.h>
#include <stdint.h>

/* A C header, laid out as C readers expect rather than indented inside extern "C". */
/* clang-format off */
#ifdef __cplusplus
extern "C" {
#endif

typedef struct sonvale_receiver sonvale_receiver;

enum sonvale_receiver_delay_mode
{
    SONVALE_RECEIVER_DELAY_ADAPTIVE = 0,
    SONVALE_RECEIVER_DELAY_FIXED = 1
};

typedef struct sonvale_receiver_config
{
    double output_sample_rate;  /* the output device's rate, Hz */
    int output_channels;        /* channels of the interleaved output, 1 or 2 */
    int frames_per_callback;    /* the largest frame count render () will be asked for */
    int delay_mode;             /* enum sonvale_receiver_delay_mode */
    double fixed_delay_ms;      /* the target delay in fixed mode (at most 250); ignored when adaptive */
    int resampler_quality;      /* libspeexdsp quality 1 to 10 for streams whose rate differs from the
                                   output's; 0 takes the default */
} sonvale_receiver_config;

typedef struct sonvale_receiver_stats
{
    uint64_t packets_received;  /* audio packets accepted into the buffer */
    uint64_t packets_late;      /* arrived after their place was played: dropped */
    uint64_t packets_lost;      /* their place was played without them and they never came */
    uint64_t packets_concealed; /* places played without their packet (lost or late), faded out and in */
    uint64_t packets_duplicate; /* already held: ignored */
    uint64_t packets_invalid;   /* bad header, size or CRC: ignored */
    uint64_t callbacks;         /* render () calls */
    uint64_t callbacks_silent;  /* render () calls that ran out of audio while a stream was playing: the
                                   buffer held nothing more for some frames, so a fade and silence stood
                                   in. Counted once a later packet shows the stream went on (a sender
                                   that stopped is no underrun); gaps left by lost packets count as
                                   concealed instead */
    uint64_t resyncs;           /* stream restarts: new rate, channels, protocol, pairing or pause */
    double delay_ms;            /* playout delay now: how long after the earliest possible arrival of
                                   its audio a callback's first frame is handed out */
    double delay_p50_ms;        /* playout delay percentiles since the last resync */
    double delay_p99_ms;
    double target_delay_ms;     /* what the delay is steered towards */
    double ratio_ppm;           /* resampling ratio's departure from nominal, in ppm */
    uint32_t stream_sample_rate; /* the sender's rate, 0 before the first packet */
    int stream_channels;         /* the sender's channel count, 0 before the first packet */
    int locked;                  /* 1 once the drift estimate has settled */
    uint64_t packets_dropped;    /* no room to hand them to the audio side (render () not called) */
    double drift_ppm;            /* the sender's clock against the output's, as estimated */
} sonvale_receiver_stats;

/* Why a config cannot be served, or NULL when it can. */
const char* sonvale_receiver_config_error (const sonvale_receiver_config* config);

/* NULL when the config cannot be served; sonvale_receiver_config_error () says why. */
sonvale_receiver* sonvale_receiver_create (const sonvale_receiver_config* config);

/* Any datagram the app's socket received from the plug-in, audio or not; others are ignored. */
void sonvale_receiver_push (sonvale_receiver* receiver, const void* datagram, size_t size,
                            double arrivalSeconds);

/* Fills frames × output_channels interleaved floats. Real-time safe. */
void sonvale_receiver_render (sonvale_receiver* receiver, float* interleaved, int frames,
                              double callbackSeconds);

void sonvale_receiver_get_stats (const sonvale_receiver* receiver, sonvale_receiver_stats* stats);

void sonvale_receiver_destroy (sonvale_receiver* receiver);

#ifdef __cplusplus
}
#endif
/* clang-format on */

#endif
