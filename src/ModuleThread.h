#pragma once

#include <functional>

// A thread that may outlive everything that started it, even the module: it holds a reference on
// the module whose code it runs (the VST3 module or the program it is linked into), so the host can
// unload the plug-in while it is still blocked in a call the system cannot cancel. Releasing that
// reference is its very last act, made so that it never returns into code that is gone.
namespace ModuleThread
{
// Runs job on a new detached thread; false when no thread could be started. The job must not throw.
bool start (std::function<void()> job);
} // namespace ModuleThread
