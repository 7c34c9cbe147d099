// The module loaded with the system's loader, as a host loads it, with its window open while an
// update check hangs on a server that never answers; then the window is closed and the module
// unloaded. The check's thread must keep the module's code in place for as long as it runs, and
// when the server lets go it must end without ever entering that code again.
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#    include <winsock2.h>
#    include <windows.h>
#else
#    include <arpa/inet.h>
#    include <dlfcn.h>
#    include <netinet/in.h>
#    include <poll.h>
#    include <sched.h>
#    include <sys/mman.h>
#    include <sys/mount.h>
#    include <sys/stat.h>
#    include <sys/socket.h>
#    include <unistd.h>
#endif

using namespace Steinberg;

namespace
{
using Clock = std::chrono::steady_clock;

double millisecondsSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

#ifdef _WIN32
using Socket = SOCKET;
const Socket noSocket = INVALID_SOCKET;
void closeSocket (Socket s) { closesocket (s); }
#else
using Socket = int;
const Socket noSocket = -1;
void closeSocket (Socket s) { close (s); }
#endif

// A server on loopback that never says a word: a web site that accepts connections on port 443
// and keeps them open, or a name server on port 53 that takes queries and never answers them.
class SilentServer
{
public:
    enum class Kind
    {
        webSite,
        nameServer
    };

    explicit SilentServer (Kind kindToUse) : kind (kindToUse)
    {
#ifdef _WIN32
        WSADATA data;
        WSAStartup (MAKEWORD (2, 2), &data);
#endif
        const auto isWeb = kind == Kind::webSite;
        listener = socket (AF_INET, isWeb ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons (isWeb ? 443 : 53);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

        if (listener == noSocket || bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
            || (isWeb && listen (listener, 8) != 0))
            return;

        listening = true;
        acceptor = std::thread ([this] { acceptUntilReleased(); });
    }

    ~SilentServer() { release(); }

    bool isListening() const { return listening; }
    int requestCount() const { return requests; }

    void release()
    {
        stop = true;

        if (acceptor.joinable())
            acceptor.join();

        for (auto s : accepted)
            closeSocket (s);

        accepted.clear();

        if (listener != noSocket)
            closeSocket (std::exchange (listener, noSocket));
    }

private:
    void acceptUntilReleased()
    {
        while (!stop)
        {
            fd_set readable;
            FD_ZERO (&readable);
            FD_SET (listener, &readable);
            timeval wait { 0, 20000 };

            if (select ((int) listener + 1, &readable, nullptr, nullptr, &wait) != 1)
                continue;

            // A query is left unread, so the socket stays readable: it is counted once.
            if (kind == Kind::nameServer)
            {
                requests = 1;
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
                continue;
            }

            const auto client = accept (listener, nullptr, nullptr);

            if (client != noSocket)
            {
                accepted.push_back (client);
                ++requests;
            }
        }
    }

    const Kind kind;
    Socket listener = noSocket;
    bool listening = false;
    std::atomic<bool> stop { false };
    std::atomic<int> requests { 0 };
    std::vector<Socket> accepted; // the acceptor's until it has stopped
    std::thread acceptor;
};

#ifdef _WIN32
void* openModule (const char* path) { return LoadLibraryA (path); }
void* findSymbol (void* module, const char* name)
{
    return reinterpret_cast<void*> (GetProcAddress (static_cast<HMODULE> (module), name));
}
void closeModule (void* module) { FreeLibrary (static_cast<HMODULE> (module)); }

bool enterModule (void* module)
{
    auto initDll = reinterpret_cast<bool (*)()> (findSymbol (module, "InitDll"));
    return initDll != nullptr && initDll();
}

const char* const moduleExitName = "ExitDll";

bool isModuleLoaded (const char* path)
{
    HMODULE module = nullptr;
    return GetModuleHandleExA (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path, &module) != 0;
}

// The window's timers run on the thread that loaded the module, through its message queue.
void runMessageLoopFor (int milliseconds)
{
    const auto start = Clock::now();

    do
    {
        MSG message;

        while (PeekMessageA (&message, nullptr, 0, 0, PM_REMOVE))
        {
            TranslateMessage (&message);
            DispatchMessageA (&message);
        }

        Sleep (5);
    } while (millisecondsSince (start) < milliseconds);
}

std::pair<uintptr_t, uintptr_t> mappedRange (void* module)
{
    const auto base = reinterpret_cast<uintptr_t> (module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*> (base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*> (base + (uintptr_t) dos->e_lfanew);
    return { base, base + nt->OptionalHeader.SizeOfImage };
}

bool guardRange (std::pair<uintptr_t, uintptr_t> range)
{
    return VirtualAlloc (reinterpret_cast<void*> (range.first), range.second - range.first, MEM_RESERVE, PAGE_NOACCESS)
           == reinterpret_cast<void*> (range.first);
}

// Under Wine the namespace comes from scripts/test-windows.sh: it mounts files of its own over the
// host table and the resolver settings and names them here. The settings file's folder is moved
// through the user's shell-folder setting, as Windows ignores the environment for it.
struct IsolatedProcess
{
    std::string error;
    std::string hosts, resolver;
    HKEY key = nullptr;
    std::vector<BYTE> previous;
    DWORD previousType = REG_NONE;
    bool hadValue = false;
    std::vector<std::string> homes;

    static constexpr const char* shellFolders =
        "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

    bool isolate()
    {
        const auto* hostsPath = std::getenv ("SONVALE_UNLOAD_HOSTS");
        const auto* resolverPath = std::getenv ("SONVALE_UNLOAD_RESOLV");

        if (hostsPath == nullptr || resolverPath == nullptr)
            return (error = "needs the host table of scripts/test-windows.sh"), false;

        hosts = std::string ("Z:") + hostsPath;
        resolver = std::string ("Z:") + resolverPath;

        if (RegOpenKeyExA (HKEY_CURRENT_USER, shellFolders, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS)
            return (error = "cannot open the shell-folder setting"), false;

        DWORD size = 0;

        if (RegQueryValueExA (key, "AppData", nullptr, &previousType, nullptr, &size) == ERROR_SUCCESS)
        {
            previous.resize (size);
            hadValue =
                RegQueryValueExA (key, "AppData", nullptr, &previousType, previous.data(), &size) == ERROR_SUCCESS;
        }

        return true;
    }

    ~IsolatedProcess()
    {
        if (key == nullptr)
            return;

        if (hadValue)
            RegSetValueExA (key, "AppData", 0, previousType, previous.data(), (DWORD) previous.size());
        else
            RegDeleteValueA (key, "AppData");

        RegCloseKey (key);

        for (const auto& home : homes)
            std::filesystem::remove_all (home);
    }

    std::string hostsFile() const { return hosts; }
    std::string resolverFile() const { return resolver; }

    void setHome (int round)
    {
        char temp[MAX_PATH] = {};
        GetTempPathA (MAX_PATH, temp);
        const auto home = std::string (temp) + "SonvaleUnload" + std::to_string (GetCurrentProcessId()) + "-"
                          + std::to_string (round);
        CreateDirectoryA (home.c_str(), nullptr);
        homes.push_back (home);
        RegSetValueExA (key, "AppData", 0, REG_SZ, reinterpret_cast<const BYTE*> (home.c_str()),
                        (DWORD) home.size() + 1);
    }
};
#else
void* openModule (const char* path) { return dlopen (path, RTLD_NOW | RTLD_LOCAL); }
void* findSymbol (void* module, const char* name) { return dlsym (module, name); }
void closeModule (void* module) { dlclose (module); }

bool enterModule (void* module)
{
    auto moduleEntry = reinterpret_cast<bool (*) (void*)> (findSymbol (module, "ModuleEntry"));
    return moduleEntry != nullptr && moduleEntry (module);
}

const char* const moduleExitName = "ModuleExit";

bool isModuleLoaded (const char* path)
{
    auto* module = dlopen (path, RTLD_LAZY | RTLD_NOLOAD);

    if (module == nullptr)
        return false;

    dlclose (module);
    return true;
}

// The window's timers run on the module's own message thread.
void runMessageLoopFor (int milliseconds) { std::this_thread::sleep_for (std::chrono::milliseconds (milliseconds)); }

// The address range the module's file is mapped at, from the process's own map.
std::pair<uintptr_t, uintptr_t> mappedRange (void*)
{
    const std::string path = SONVALE_VST3_MODULE_BINARY;
    std::ifstream maps ("/proc/self/maps");
    std::string line;
    uintptr_t first = 0, last = 0;

    while (std::getline (maps, line))
    {
        if (line.size() < path.size() || line.compare (line.size() - path.size(), path.size(), path) != 0)
            continue;

        const auto start = std::stoull (line.substr (0, line.find ('-')), nullptr, 16);
        const auto end = std::stoull (line.substr (line.find ('-') + 1), nullptr, 16);
        first = first == 0 ? start : std::min<uintptr_t> (first, start);
        last = std::max<uintptr_t> (last, end);
    }

    return { first, last };
}

bool guardRange (std::pair<uintptr_t, uintptr_t> range)
{
    auto* guard = mmap (reinterpret_cast<void*> (range.first), range.second - range.first, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    return guard == reinterpret_cast<void*> (range.first);
}

// The test's own view of the machine: an empty X socket folder (no window reaches a display), and
// the system's host table and resolver settings replaced by files of its own, which each case fills.
struct IsolatedProcess
{
    std::string folder = "/tmp/SonvaleUnloadXXXXXX";
    std::string error;

    // The mounts go with the process; their files and the homes would stay behind in /tmp.
    ~IsolatedProcess()
    {
        if (folder.find ("XXXXXX") == std::string::npos)
            std::filesystem::remove_all (folder);
    }

    std::string file (const char* name) const { return folder + "/" + name; }

    bool isolate()
    {
        if (mkdtemp (folder.data()) == nullptr)
            return (error = "mkdtemp"), false;

        std::ofstream (file ("hosts")) << "127.0.0.1 localhost\n";
        std::ofstream (file ("resolv.conf")) << "nameserver 127.0.0.1\n";

        if (unshare (CLONE_NEWNS) != 0)
            return (error = "needs a private mount namespace: run the tests through scripts/netns.sh"), false;

        const auto hasXSockets = access ("/tmp/.X11-unix", F_OK) == 0;

        if (mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || (hasXSockets && mount ("tmpfs", "/tmp/.X11-unix", "tmpfs", 0, nullptr) != 0)
            || mount (file ("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0
            || mount (file ("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            return (error = std::string ("mount: ") + std::strerror (errno)), false;

        unsetenv ("DISPLAY");
        return true;
    }

    std::string hostsFile() const { return file ("hosts"); }
    std::string resolverFile() const { return file ("resolv.conf"); }

    void setHome (int round)
    {
        const auto home = file (("home" + std::to_string (round)).c_str());
        mkdir (home.c_str(), 0700);
        setenv ("HOME", home.c_str(), 1);
    }
};
#endif

// The product web site's name either in the host table, pointing at loopback, or left to a name
// server on loopback that gives up after a few seconds; and a home with no settings yet.
void prepare (IsolatedProcess& process, SilentServer::Kind kind, int round)
{
    const auto site = std::string (SONVALE_PRODUCT_WEBSITE_HOST);
    std::ofstream (process.hostsFile(), std::ios::trunc)
        << "127.0.0.1 localhost\n"
        << (kind == SilentServer::Kind::webSite ? "127.0.0.1 " + site + "\n" : "");
    std::ofstream (process.resolverFile(), std::ios::trunc) << "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n";
    process.setHome (round);
}

template <typename Interface>
Interface* queryFrom (FUnknown* object)
{
    Interface* result = nullptr;
    return object != nullptr && object->queryInterface (Interface::iid, reinterpret_cast<void**> (&result)) == kResultOk
               ? result
               : nullptr;
}

// The objects a host makes to show the plug-in's window, and their ending, in a host's order.
struct OpenWindow
{
    IPluginFactory* factory = nullptr;
    Vst::IComponent* component = nullptr;
    Vst::IEditController* controller = nullptr;
    Vst::IConnectionPoint* componentPoint = nullptr;
    Vst::IConnectionPoint* controllerPoint = nullptr;
    IPlugView* view = nullptr;

    bool open (IPluginFactory* moduleFactory)
    {
        factory = moduleFactory;
        PClassInfo info;

        if (factory->getClassInfo (0, &info) != kResultOk
            || factory->createInstance (info.cid, Vst::IComponent::iid, reinterpret_cast<void**> (&component))
                   != kResultOk
            || component->initialize (nullptr) != kResultOk)
            return false;

        TUID controllerId;

        if (component->getControllerClassId (controllerId) != kResultOk
            || factory->createInstance (controllerId, Vst::IEditController::iid, reinterpret_cast<void**> (&controller))
                   != kResultOk
            || controller->initialize (nullptr) != kResultOk)
            return false;

        componentPoint = queryFrom<Vst::IConnectionPoint> (component);
        controllerPoint = queryFrom<Vst::IConnectionPoint> (controller);

        if (componentPoint == nullptr || controllerPoint == nullptr)
            return false;

        componentPoint->connect (controllerPoint);
        controllerPoint->connect (componentPoint);
        view = controller->createView (Vst::ViewType::kEditor);
        return view != nullptr;
    }

    void closeView()
    {
        if (view != nullptr)
            std::exchange (view, nullptr)->release();
    }

    void close()
    {
        closeView();

        if (componentPoint != nullptr && controllerPoint != nullptr)
        {
            componentPoint->disconnect (controllerPoint);
            controllerPoint->disconnect (componentPoint);
        }

        for (auto* point : { componentPoint, controllerPoint })
            if (point != nullptr)
                point->release();

        if (controller != nullptr)
        {
            controller->terminate();
            controller->release();
        }

        if (component != nullptr)
        {
            component->terminate();
            component->release();
        }

        if (factory != nullptr)
            factory->release();

        *this = {};
    }
};
} // namespace

TEST (ModuleUnload, CheckHangingWhenTheModuleIsUnloadedNeverRunsItsCodeAgain)
{
    const std::string modulePath = SONVALE_VST3_MODULE_BINARY;

    IsolatedProcess process;

    if (!process.isolate())
        GTEST_SKIP() << process.error;

    struct Case
    {
        const char* name;
        SilentServer::Kind server;
        // A cancelled request may end at once; a name look-up cannot be cancelled at all, so its
        // thread must still hold the module when the host has let go.
        bool heldAfterTheHostLetGo;
    };

    const Case cases[] = {
        { "web site that never answers", SilentServer::Kind::webSite, false },
        { "name server that never answers", SilentServer::Kind::nameServer, true },
    };

    int round = 0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        prepare (process, c.server, round++);

        SilentServer server (c.server);
        ASSERT_TRUE (server.isListening()) << "cannot listen on loopback";
        ASSERT_FALSE (isModuleLoaded (modulePath.c_str()));

        auto* module = openModule (modulePath.c_str());
        ASSERT_NE (module, nullptr);

        ASSERT_TRUE (enterModule (module));
        auto exitModule = reinterpret_cast<bool (*)()> (findSymbol (module, moduleExitName));
        auto getFactory = reinterpret_cast<IPluginFactory* (*) ()> (findSymbol (module, "GetPluginFactory"));
        ASSERT_NE (getFactory, nullptr);
        ASSERT_NE (exitModule, nullptr);
        const auto range = mappedRange (module);
        ASSERT_LT (range.first, range.second);

        // The window asks for its automatic check 7 s after it opens; nothing was ever checked here.
        OpenWindow window;
        ASSERT_TRUE (window.open (getFactory()));

        const auto opened = Clock::now();

        while (server.requestCount() == 0 && millisecondsSince (opened) < 20000)
            runMessageLoopFor (50);

        ASSERT_EQ (server.requestCount(), 1) << "the window's automatic check never reached the server";

        const auto closing = Clock::now();
        window.closeView();
        const auto closeMs = millisecondsSince (closing);
        std::cout << "[ figure   ] " << c.name << ": closing the window took " << closeMs << " ms\n";
        EXPECT_LT (closeMs, 500.0);

        window.close();
        exitModule();
        closeModule (module);

        if (c.heldAfterTheHostLetGo)
            EXPECT_TRUE (isModuleLoaded (modulePath.c_str()));

        server.release();
        const auto released = Clock::now();

        while (isModuleLoaded (modulePath.c_str()) && millisecondsSince (released) < 15000)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));

        ASSERT_FALSE (isModuleLoaded (modulePath.c_str())) << "the module stayed loaded after the check ended";
        std::cout << "[ figure   ] " << c.name << ": the module was unloaded " << millisecondsSince (released)
                  << " ms after the server let go\n";

        // Whatever jumps into the module's old addresses from now on faults at once.
        EXPECT_TRUE (guardRange (range)) << "the module's addresses were taken again";

        std::this_thread::sleep_for (std::chrono::seconds (3));
    }
}
