#pragma once

#include <juce_core/juce_core.h>

// Starting the tools under test and reading what they print, the same way on Linux and under Wine.

// Wine's process creation fails now and then on a loaded machine with nothing wrong in what it
// starts, and a second try a moment later succeeds; so a start fails only after three tries. On
// Linux a failed start is the answer.
inline bool startChild (juce::ChildProcess& process, const juce::StringArray& arguments,
                        int streamFlags = juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr)
{
#if JUCE_WINDOWS
    for (int attempt = 1; attempt < 3; ++attempt)
    {
        if (process.start (arguments, streamFlags))
            return true;
        juce::Thread::sleep (250);
    }
#endif
    return process.start (arguments, streamFlags);
}

// Reads a child's output until it contains the text or the child closes its output. The reads are
// one byte each because a read on Windows returns only once its whole buffer is full.
inline juce::String readOutputUntil (juce::ChildProcess& process, const juce::String& text)
{
    juce::MemoryBlock output;
    while (
        !juce::String::fromUTF8 (static_cast<const char*> (output.getData()), (int) output.getSize()).contains (text))
    {
        char byte = 0;
        if (process.readProcessOutput (&byte, 1) <= 0)
            break;
        output.append (&byte, 1);
    }
    return juce::String::fromUTF8 (static_cast<const char*> (output.getData()), (int) output.getSize());
}

// Everything a child writes until it ends. JUCE's Windows read gives up when it finds the pipe empty
// and then the child ended, which misses what the child wrote between those two looks; once the
// child has ended, all it wrote is in the pipe, so one more read collects the rest.
inline juce::String readAllOutput (juce::ChildProcess& process)
{
    auto output = process.readAllProcessOutput();
#if JUCE_WINDOWS
    // (Elsewhere the read ends only at the end of the pipe; and there, once isRunning has seen the
    // child end, JUCE's later waits overwrite its exit status with 0.)
    if (!process.isRunning())
        output += process.readAllProcessOutput();
#endif
    return output;
}
