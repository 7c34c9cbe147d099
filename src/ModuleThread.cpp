#include "ModuleThread.h"

#include <juce_core/juce_core.h>

#include <memory>

#if JUCE_WINDOWS
#    include <windows.h>
#else
#    include <dlfcn.h>
#    include <pthread.h>
#endif

namespace
{
struct Start
{
    std::function<void()> job;
    void* module = nullptr; // the reference to release, or nullptr when there is none
};

// Runs the job and hands back the module reference that the thread still holds.
void* runJob (void* argument) noexcept
{
    std::unique_ptr<Start> start (static_cast<Start*> (argument));
    start->job();
    return start->module;
}
} // namespace

#if JUCE_WINDOWS
namespace
{
DWORD WINAPI threadEntry (LPVOID argument)
{
    if (auto* module = static_cast<HMODULE> (runJob (argument)))
        FreeLibraryAndExitThread (module, 0);

    return 0;
}

void* acquireModule()
{
    HMODULE module = nullptr;
    GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR> (&threadEntry), &module);
    return module;
}

void releaseModule (void* module) { FreeLibrary (static_cast<HMODULE> (module)); }

bool startThread (Start* start)
{
    auto* thread = CreateThread (nullptr, 0, threadEntry, start, 0, nullptr);

    if (thread == nullptr)
        return false;

    CloseHandle (thread);
    return true;
}
} // namespace
#else
// The thread's entry releases the module by a tail jump to dlclose, so dlclose returns straight
// into the system's thread start-up code: if that was the last reference and the module is
// unmapped, nothing of it runs again. A C++ function cannot promise such a jump, hence the few
// instructions below.
extern "C" __attribute__ ((visibility ("hidden"))) void* sonvaleModuleThreadRun (void* argument) noexcept
{
    return runJob (argument);
}

extern "C" __attribute__ ((visibility ("hidden"))) void* sonvaleModuleThreadEntry (void*);

#    if defined(__x86_64__)
asm(R"(
    .text
    .p2align 4
    .hidden sonvaleModuleThreadEntry
    .type sonvaleModuleThreadEntry, @function
sonvaleModuleThreadEntry:
    .cfi_startproc
    subq $8, %rsp
    .cfi_adjust_cfa_offset 8
    call sonvaleModuleThreadRun
    addq $8, %rsp
    .cfi_adjust_cfa_offset -8
    testq %rax, %rax
    jz 1f
    movq %rax, %rdi
    jmp *dlclose@GOTPCREL(%rip)
1:
    ret
    .cfi_endproc
    .size sonvaleModuleThreadEntry, .-sonvaleModuleThreadEntry
)");
#        define SONVALE_MODULE_THREAD_RELEASES_MODULE 1
#    elif defined(__aarch64__)
asm(R"(
    .text
    .p2align 2
    .hidden sonvaleModuleThreadEntry
    .type sonvaleModuleThreadEntry, %function
sonvaleModuleThreadEntry:
    stp x29, x30, [sp, #-16]!
    mov x29, sp
    bl sonvaleModuleThreadRun
    ldp x29, x30, [sp], #16
    cbz x0, 1f
    adrp x16, :got:dlclose
    ldr x16, [x16, #:got_lo12:dlclose]
    br x16
1:
    ret
    .size sonvaleModuleThreadEntry, .-sonvaleModuleThreadEntry
)");
#        define SONVALE_MODULE_THREAD_RELEASES_MODULE 1
#    else
// Elsewhere the module is kept for the rest of the process once such a thread has run.
extern "C" void* sonvaleModuleThreadEntry (void* argument)
{
    runJob (argument);
    return nullptr;
}
#        define SONVALE_MODULE_THREAD_RELEASES_MODULE 0
#    endif

namespace
{
void* acquireModule()
{
    Dl_info info {};

    if (dladdr (reinterpret_cast<void*> (&sonvaleModuleThreadRun), &info) == 0 || info.dli_fname == nullptr)
        return nullptr;

    // A program's own file is not found this way; it cannot be unloaded anyway.
    const auto flags = RTLD_LAZY | RTLD_NOLOAD | (SONVALE_MODULE_THREAD_RELEASES_MODULE ? 0 : RTLD_NODELETE);
    return dlopen (info.dli_fname, flags);
}

void releaseModule (void* module) { dlclose (module); }

bool startThread (Start* start)
{
    pthread_attr_t attributes;

    if (pthread_attr_init (&attributes) != 0)
        return false;

    pthread_t thread;
    pthread_attr_setdetachstate (&attributes, PTHREAD_CREATE_DETACHED);
    const auto started = pthread_create (&thread, &attributes, sonvaleModuleThreadEntry, start) == 0;
    pthread_attr_destroy (&attributes);
    return started;
}
} // namespace
#endif

namespace ModuleThread
{
bool start (std::function<void()> job)
{
    auto start = std::make_unique<Start>();
    start->job = std::move (job);
    start->module = acquireModule();

    if (!startThread (start.get()))
    {
        if (start->module != nullptr)
            releaseModule (start->module);

        return false;
    }

    start.release();
    return true;
}
} // namespace ModuleThread
