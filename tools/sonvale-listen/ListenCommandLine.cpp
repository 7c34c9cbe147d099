/*
 * Prints sonvale-listen's usage and turns argv into either Options or a Failure that carries an
 * exit code and a message. Each "--" argument is either a flag or takes the next argument as its
 * value. That value is checked against the option's range before it is stored, and anything
 * unknown or out of range fails with exitUsage. After the loop come the rules that involve several
 * options: exactly one of a pairing URI or --host, and not both --play and --play-to. The URI is
 * parsed last. --list-devices skips those checks. --help returns a Failure with exitOk and no
 * message, so the caller ends without reporting an error.
 */
#include "ListenCommandLine.h"

#include "Utf8Text.h"

#include <cmath>
#include <cstring>
#include <iostream>

namespace ListenCommandLine
{
void printUsage()
{
    std::cerr << "usage: sonvale-listen (PAIRING-URI | --host HOST) [options]\n"
                 "       sonvale-listen --list-devices\n"
                 "  PAIRING-URI        as shown under the plug-in's QR code: sonvale://pair?v=1&host=...\n"
                 "  --host HOST        discover the plug-in at HOST instead and send everything there\n"
                 "                     (whatever address the plug-in advertises), e.g. through a relay\n"
                 "  --port PORT        the plug-in's port for --host (default 49320)\n"
                 "  --mode MODE        ask for a quality mode: low, normal or lossless\n"
                 "  --play             play the stream live on the default audio output\n"
                 "  --device NAME      play on this output instead (as --list-devices prints it)\n"
                 "  --list-devices     list the audio outputs and end\n"
                 "  --delay-ms N       keep the playout delay at N ms instead of adapting it\n"
                 "  --play-to FILE.wav play on a virtual output that writes what it plays to a file\n"
                 "  --clock-ppm N      the virtual output's clock runs N ppm fast (negative: slow)\n"
                 "  --callback-frames N  frames per virtual output callback (default 256)\n"
                 "  --device-rate R    the virtual output's sample rate (default 48000)\n"
                 "  --out FILE.wav     write the received audio as 32-bit float WAV, silence for lost packets\n"
                 "  --seconds N        stream for N seconds, then disconnect (default: until Ctrl-C)\n"
                 "  --timeout N        seconds to wait for an answer (default 5)\n"
                 "  --packet-log FILE  one line per packet: sequence, first frame in the WAV, frames, arrival ms\n"
                 "  --report FILE      write the summary as JSON\n"
                 "exit status: 0 done, 1 failure, 2 bad arguments or URI, 3 no answer, 4 pairing or mode refused\n";
}

std::variant<Options, Failure> parseOptions (int argc, char** argv)
{
    Options options;
    juce::StringArray positional;

    for (int i = 1; i < argc; ++i)
    {
        const auto argument = Utf8Text::fromUntrusted (argv[i], std::strlen (argv[i]));

        // Any argument not starting with "--" is positional, so a single-dash word such as "-h"
        // counts as a pairing URI and later fails the URI count or the URI parse.
        if (!argument.startsWith ("--"))
        {
            positional.add (argument);
            continue;
        }

        // Parsing stops here, and any arguments after --help are ignored.
        if (argument == "--help")
            return Failure { exitOk, {} };

        if (argument == "--play" || argument == "--list-devices")
        {
            (argument == "--play" ? options.play : options.listDevices) = true;
            continue;
        }

        // Every other option needs a value. An option left last in argv fails here, and an unknown
        // option fails here too, reported as needing a value.
        if (i + 1 >= argc)
            return Failure { exitUsage, argument + " needs a value" };

        const auto value = Utf8Text::fromUntrusted (argv[i + 1], std::strlen (argv[i + 1]));
        // The next argument is consumed even when it starts with "--", so "--out --play" writes to
        // a file named "--play".
        ++i;

        const auto number = value.getDoubleValue();
        // isNumber accepts only digits and dots: "5" and "0.5" pass, while "-5", "1e3" and an
        // empty value fail.
        const auto isNumber = value.isNotEmpty() && value.containsOnly ("0123456789.");
        // isSignedNumber allows at most one leading sign. "+40" and "-40" pass; "--40" fails
        // because trimming removes two characters; "-" alone fails because nothing is left after
        // trimming.
        const auto isSignedNumber = value.isNotEmpty()
                                    && value.trimCharactersAtStart ("+-").containsOnly ("0123456789.")
                                    && value.trimCharactersAtStart ("+-").isNotEmpty()
                                    && value.length() - value.trimCharactersAtStart ("+-").length() <= 1;

        // A value that fails its option's check falls through to the final else. For example,
        // "--port 70000", "--mode fast" or "--callback-frames 256.5" (which fails the floor test)
        // all end as "bad option NAME VALUE". File options resolve relative paths against the
        // current working directory.
        if (argument == "--host")
            options.discoverHost = value;
        else if (argument == "--port" && isNumber && number >= 1 && number <= 65535)
            options.port = (int) number;
        else if (argument == "--mode" && value.equalsIgnoreCase ("low"))
            options.mode = SonvaleWire::Low;
        else if (argument == "--mode" && value.equalsIgnoreCase ("normal"))
            options.mode = SonvaleWire::Normal;
        else if (argument == "--mode" && value.equalsIgnoreCase ("lossless"))
            options.mode = SonvaleWire::Lossless;
        else if (argument == "--out")
            options.out = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        else if (argument == "--packet-log")
            options.packetLog = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        else if (argument == "--report")
            options.report = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        else if (argument == "--seconds" && isNumber && number > 0)
            options.seconds = number;
        else if (argument == "--timeout" && isNumber && number > 0)
            options.timeoutSeconds = number;
        else if (argument == "--device")
            options.device = value;
        else if (argument == "--delay-ms" && isNumber && number > 0)
            options.fixedDelayMs = number;
        else if (argument == "--play-to")
            options.playTo = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        else if (argument == "--clock-ppm" && isSignedNumber && std::abs (number) <= largestClockPpm)
            options.clockPpm = number;
        else if (argument == "--callback-frames" && isNumber && number >= 16 && number <= 8192
                 && number == std::floor (number))
            options.callbackFrames = (int) number;
        else if (argument == "--device-rate" && isNumber && number >= 8000 && number <= 384000)
            options.deviceRate = number;
        else
            return Failure { exitUsage, "bad option " + argument + " " + value };
    }

    // Listing devices needs no URI or host, so the remaining checks do not apply to it.
    if (options.listDevices)
        return options;

    // This fails with more than one positional argument, and also when a URI and --host are both
    // given or both missing: "(count == 1) == hostGiven" is true in exactly those two cases.
    if (positional.size() > 1 || (positional.size() == 1) == options.discoverHost.isNotEmpty())
        return Failure { exitUsage, "give either a pairing URI or --host" };

    // --play-to counts as given when playTo differs from the default File.
    if (options.play && options.playTo != juce::File())
        return Failure { exitUsage, "give either --play or --play-to" };

    // The URI is parsed only now that there is at most one positional argument; with --host there
    // is none to parse.
    if (positional.size() == 1)
    {
        juce::String error;
        options.uri = PairingUri::parse (positional[0], error);
        // PairingUri::parse leaves its reason in error, and that reason is appended to the
        // message.
        if (!options.uri.has_value())
            return Failure { exitUsage, "malformed pairing URI: " + error };
    }

    return options;
}
} // namespace ListenCommandLine
