#pragma once

// For the tests and tools that open a real window on a (virtual) X display: scripts/xvfb.sh gives
// them one of their own.

#include <juce_core/juce_core.h>

#if JUCE_LINUX
#    include <dlfcn.h>
#endif

// A host installs its own X error handler: without one, Xlib ends the process at the first error,
// such as the framework's window code naming an atom that a display with no window manager lacks.
inline void ignoreXErrors()
{
#if JUCE_LINUX
    using ErrorHandler = int (*) (void*, void*);
    if (auto* xlib = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_GLOBAL))
        if (auto* setErrorHandler =
                reinterpret_cast<ErrorHandler (*) (ErrorHandler)> (dlsym (xlib, "XSetErrorHandler")))
            setErrorHandler ([] (void*, void*) { return 0; });
#endif
}
