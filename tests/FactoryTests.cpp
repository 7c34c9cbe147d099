/*
 * Loads the built VST3 module the way a host does and checks its plug-in factory: the factory
 * information, the three class entries in order, the extended and Unicode entries, the exported
 * entry points and reference counting. ModuleFactory's SetUp opens the binary, runs the platform's
 * module entry if it is exported, and calls GetPluginFactory. TearDown releases that factory
 * before running the module exit and closing the library, so each test starts on a fresh factory
 * with one reference held by the fixture. The compatibility class is created through its listed
 * class ID and written into MemoryStream, whose fixed capacity lets tests see what happens when
 * the output does not fit. The program list test creates the component and controller, connects
 * them as a host would, and reads unit information from both.
 */
#include "VST3PluginCompatibility.h"

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstunits.h>
#include <pluginterfaces/vst/vsttypes.h>

#include <gtest/gtest.h>

#ifdef _WIN32
#    include <windows.h>
#else
#    include <dlfcn.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

using namespace Steinberg;

// The SDK declares these interface IDs; a host defines them once, as here.
namespace Steinberg::Vst
{
// Without these definitions the ::iid members used by the program list test would have nothing to
// link against.
DEF_CLASS_IID (IComponent)
DEF_CLASS_IID (IEditController)
DEF_CLASS_IID (IConnectionPoint)
DEF_CLASS_IID (IUnitInfo)
} // namespace Steinberg::Vst

namespace
{
// The module's binary, loaded and searched the way the system's loader does it for a host.
struct SharedLibrary
{
#ifdef _WIN32
    // Returns null on failure, and lastError then gives the Windows error code for the failed
    // call.
    static void* open (const char* path) { return LoadLibraryA (path); }
    static void* find (void* library, const char* name)
    {
        return reinterpret_cast<void*> (GetProcAddress (static_cast<HMODULE> (library), name));
    }
    static void close (void* library) { FreeLibrary (static_cast<HMODULE> (library)); }
    static std::string lastError() { return "LoadLibrary error " + std::to_string (GetLastError()); }
#else
    // RTLD_NOW resolves every symbol at load time, so an unresolved one fails SetUp rather than a
    // later call. RTLD_LOCAL keeps the module's symbols out of the global namespace, so find only
    // sees them through this handle.
    static void* open (const char* path) { return dlopen (path, RTLD_NOW | RTLD_LOCAL); }
    static void* find (void* library, const char* name) { return dlsym (library, name); }
    static void close (void* library) { dlclose (library); }
    // dlerror describes the most recent failure of a dl call; it is read right after the open it
    // explains.
    static std::string lastError() { return dlerror(); }
#endif
};

// The entry points a host calls around GetPluginFactory on each system.
#ifdef _WIN32
constexpr const char* moduleEntryPoints[] { "GetPluginFactory", "InitDll", "ExitDll" };
#else
// TearDown takes index 2 as the module's exit function, so the exit name must stay third on both
// systems.
constexpr const char* moduleEntryPoints[] { "GetPluginFactory", "ModuleEntry", "ModuleExit" };
#endif

// Casts each UTF-16 unit to char up to the terminating zero, which keeps ASCII text as it is; that
// is all the names compared here need.
std::string fromUtf16 (const char16* text)
{
    std::string out;
    for (; *text != 0; ++text)
        out += (char) *text;
    return out;
}

// The interface ID as the VST3 SDK publishes it, written out here so that a wrong one in the module shows.
const TUID compatibilityInterfaceId = INLINE_UID (0x4AFD4B6A, 0x35D7C240, 0xA5C31414, 0xFB7D15E6);

// A stream over a fixed amount of memory: a write takes what fits and reports how much that was.
class MemoryStream : public IBStream
{
public:
    // The capacity is the total byte budget across all writes to this stream, not a limit per
    // call.
    explicit MemoryStream (size_t capacityToUse) : capacity (capacityToUse) {}

    tresult PLUGIN_API queryInterface (const TUID interfaceId, void** obj) override
    {
        // Only IBStream and FUnknown are answered; any other ID clears obj and returns
        // kNoInterface, as the interface contract expects.
        if (FUnknownPrivate::iidEqual (interfaceId, IBStream::iid)
            || FUnknownPrivate::iidEqual (interfaceId, FUnknown::iid))
        {
            // Every reference handed out here must be given back by the module; the compatibility
            // test checks that references returns to 1.
            addRef();
            *obj = this;
            return kResultOk;
        }

        *obj = nullptr;
        return kNoInterface;
    }

    // The stream lives on the test's stack; the count only shows whether references are balanced.
    uint32 PLUGIN_API addRef() override { return ++references; }
    uint32 PLUGIN_API release() override { return --references; }

    tresult PLUGIN_API write (void* buffer, int32 numBytes, int32* numBytesWritten) override
    {
        // A negative numBytes is clamped to 0, and the room left is capacity minus bytes already
        // written. Example: capacity 1, nothing written yet, a 2-byte write gives min (2, 1) = 1,
        // so one byte is appended.
        const auto count = std::min ((size_t) std::max (numBytes, 0), capacity - bytes.size());
        bytes.append (static_cast<const char*> (buffer), count);

        if (numBytesWritten != nullptr)
            *numBytesWritten = (int32) count;

        // A partial write still returns kResultOk with the smaller count in numBytesWritten; only
        // a nonzero request that wrote nothing gives kResultFalse, e.g. capacity 0 and a 2-byte
        // write.
        return count > 0 || numBytes == 0 ? kResultOk : kResultFalse;
    }

    // Read and seek are not supported, since the tests only need what the module writes.
    tresult PLUGIN_API read (void*, int32, int32*) override { return kNotImplemented; }
    tresult PLUGIN_API seek (int64, int32, int64*) override { return kNotImplemented; }

    // With no seek, the position is always the end of the written bytes.
    tresult PLUGIN_API tell (int64* pos) override
    {
        *pos = (int64) bytes.size();
        return kResultOk;
    }

    std::string bytes;
    // Starts at 1 for the test's own hold on the stream, so a balanced module leaves it at 1.
    uint32 references = 1;

private:
    size_t capacity;
};

// The module loaded as a host loads it: dlopen or LoadLibrary, the module entry, GetPluginFactory.
struct ModuleFactory : ::testing::Test
{
    // Handle from SharedLibrary::open; TearDown closes it only if it is non-null.
    void* library = nullptr;
    // Kept so a test can call GetPluginFactory again and compare the second factory with the
    // first.
    IPluginFactory* (*getFactory)() = nullptr;
    // The fixture owns one reference to this factory and gives it back in TearDown.
    IPluginFactory* factory = nullptr;

    void SetUp() override
    {
        library = SharedLibrary::open (SONVALE_VST3_MODULE_BINARY);
        // A failed ASSERT ends SetUp early; TearDown still runs, which is why it checks each
        // member for null.
        ASSERT_NE (library, nullptr) << SharedLibrary::lastError();

#ifdef _WIN32
        // The module entry is called only if it is exported, and a false return fails the test. On
        // Linux the entry receives the library handle; the Windows entry takes no argument.
        if (auto initDll = reinterpret_cast<bool (*)()> (SharedLibrary::find (library, "InitDll")))
            ASSERT_TRUE (initDll());
#else
        if (auto moduleEntry = reinterpret_cast<bool (*) (void*)> (SharedLibrary::find (library, "ModuleEntry")))
            ASSERT_TRUE (moduleEntry (library));
#endif

        // The factory is requested only after the module entry has run, which is the order a host
        // uses.
        getFactory = reinterpret_cast<IPluginFactory* (*) ()> (SharedLibrary::find (library, "GetPluginFactory"));
        ASSERT_NE (getFactory, nullptr);
        factory = getFactory();
        ASSERT_NE (factory, nullptr);
    }

    // The factory is released before the module exit and close, so the release still runs inside
    // code that is loaded.
    void TearDown() override
    {
        if (factory != nullptr)
            factory->release();

        if (library != nullptr)
        {
            // Index 2 is ExitDll on Windows and ModuleExit elsewhere; its return value is not
            // checked.
            if (auto moduleExit = reinterpret_cast<bool (*)()> (SharedLibrary::find (library, moduleEntryPoints[2])))
                moduleExit();
            SharedLibrary::close (library);
        }
    }

    // On success the caller holds a new reference and must release it; an interface the factory
    // does not offer yields null.
    template <typename Interface>
    Interface* query()
    {
        Interface* result = nullptr;
        if (factory->queryInterface (Interface::iid, reinterpret_cast<void**> (&result)) != kResultOk)
            return nullptr;
        return result;
    }

    // Created the way a host does: by the class ID that the factory lists for the entry.
    SonvaleVST3::IPluginCompatibility* createCompatibility()
    {
        // Index 2 is the third entry, the compatibility class, per the order in expectedClasses.
        PClassInfo info;
        if (factory->getClassInfo (2, &info) != kResultOk)
            return nullptr;

        void* object = nullptr;
        // The compatibility interface is requested by the ID written in this file, so creation
        // fails if the module answers to a different ID.
        if (factory->createInstance (info.cid, compatibilityInterfaceId, &object) != kResultOk)
            return nullptr;

        // The object arrives with one reference, which the caller owns and must release.
        return static_cast<SonvaleVST3::IPluginCompatibility*> (object);
    }
};

// An interface pointer that gives its reference back when it goes.
template <typename Interface>
struct Reference
{
    // Holds one owned reference, or null when nothing was obtained.
    Interface* object = nullptr;

    Reference() = default;
    // Copying is disabled so that each reference is released exactly once, by the one Reference
    // holding it.
    Reference (const Reference&) = delete;
    Reference& operator= (const Reference&) = delete;
    ~Reference()
    {
        if (object != nullptr)
            object->release();
    }

    Interface* operator->() const { return object; }
    // Gives a call that fills in an interface pointer the slot to write into; the destructor later
    // releases whatever was stored there.
    void** out() { return reinterpret_cast<void**> (&object); }
};

// Returns false if the source is null or does not offer the interface, so a test can ASSERT on the
// result directly.
template <typename Interface, typename Source>
bool queryFrom (Source* source, Reference<Interface>& result)
{
    return source != nullptr && source->queryInterface (Interface::iid, result.out()) == kResultOk;
}

// The first eight bytes of a class ID as written; expectClassId checks the remaining eight
// separately as text.
struct ExpectedClass
{
    const char* category;
    std::array<unsigned char, 8> idPrefix;
    const char* subCategories;
};

// The order is the factory's class index order: the tests index this array with the factory's
// indices, and createCompatibility relies on index 2.
const ExpectedClass expectedClasses[] = {
    { "Audio Module Class", { 0xAB, 0xCD, 0xEF, 0x01, 0x91, 0x82, 0xFA, 0xEB }, "Fx" },
    { "Component Controller Class", { 0xAB, 0xCD, 0xEF, 0x01, 0x12, 0x34, 0xAB, 0xCD }, "Fx" },
    { "Plugin Compatibility Class", { 0xAB, 0xCD, 0xEF, 0x01, 0xC0, 0xDE, 0xF0, 0x0D }, "" },
};

// Interfaces that the module's own objects have no business answering for.
const FUID* const foreignInterfaces[] = { &IPluginBase::iid, &IBStream::iid, &ISizeableStream::iid };

// The prefix as the SDK stores it: on Windows in COM's GUID layout, where the first four bytes and
// the next two pairs are each kept in little-endian order; elsewhere as written.
std::array<unsigned char, 8> storedPrefix (const std::array<unsigned char, 8>& written)
{
#if COM_COMPATIBLE
    // Example with bytes written as a b c d e f g h: the stored order is d c b a f e h g.
    return { written[3], written[2], written[1], written[0], written[5], written[4], written[7], written[6] };
#else
    return written;
#endif
}

// Compares the first eight bytes with the prefix in stored layout and the last eight as the text
// "SonvSnvl"; the category labels any failure so it shows which class was wrong.
void expectClassId (const TUID cid, const ExpectedClass& expected)
{
    const auto* bytes = reinterpret_cast<const unsigned char*> (cid);
    EXPECT_EQ (0, std::memcmp (bytes, storedPrefix (expected.idPrefix).data(), 8)) << expected.category;
    EXPECT_EQ (std::string (reinterpret_cast<const char*> (bytes) + 8, 8), "SonvSnvl") << expected.category;
}
} // namespace

// The vendor must be set while url and email stay empty.
TEST_F (ModuleFactory, FactoryInformation)
{
    PFactoryInfo info;
    ASSERT_EQ (factory->getFactoryInfo (&info), kResultOk);
    EXPECT_STREQ (info.vendor, "Sonvale");
    EXPECT_STREQ (info.url, "");
    EXPECT_STREQ (info.email, "");
    EXPECT_EQ (info.flags, 16);
}

// The count is asserted first, so the loop never indexes past the end of expectedClasses.
TEST_F (ModuleFactory, ClassEntriesInOrder)
{
    ASSERT_EQ (factory->countClasses(), (int32) std::size (expectedClasses));

    for (int32 i = 0; i < factory->countClasses(); ++i)
    {
        const auto& expected = expectedClasses[i];
        PClassInfo info;
        ASSERT_EQ (factory->getClassInfo (i, &info), kResultOk);
        EXPECT_STREQ (info.category, expected.category);
        EXPECT_STREQ (info.name, "Sonvale");
        EXPECT_EQ (info.cardinality, PClassInfo::kManyInstances);
        expectClassId (info.cid, expected);
    }
}

// Both queries return references that are released at the end. Each index must report the same
// category, name and ID through all three getters.
TEST_F (ModuleFactory, ExtendedClassEntries)
{
    auto* factory2 = query<IPluginFactory2>();
    auto* factory3 = query<IPluginFactory3>();
    ASSERT_NE (factory2, nullptr);
    ASSERT_NE (factory3, nullptr);

    for (int32 i = 0; i < factory->countClasses(); ++i)
    {
        const auto& expected = expectedClasses[i];

        PClassInfo2 info2;
        ASSERT_EQ (factory2->getClassInfo2 (i, &info2), kResultOk);
        EXPECT_STREQ (info2.category, expected.category);
        EXPECT_STREQ (info2.name, "Sonvale");
        EXPECT_STREQ (info2.vendor, "Sonvale");
        EXPECT_STREQ (info2.version, "1.0.0");
        EXPECT_STREQ (info2.subCategories, expected.subCategories);
        EXPECT_STREQ (info2.sdkVersion, kVstVersionString);
        EXPECT_EQ (info2.classFlags, 0u);
        EXPECT_EQ (info2.cardinality, PClassInfo::kManyInstances);
        expectClassId (info2.cid, expected);

        // In PClassInfoW the category and subcategories are narrow strings and are compared
        // directly; name, vendor, version and SDK version are UTF-16 and go through fromUtf16.
        PClassInfoW infoW;
        ASSERT_EQ (factory3->getClassInfoUnicode (i, &infoW), kResultOk);
        EXPECT_STREQ (infoW.category, expected.category);
        EXPECT_EQ (fromUtf16 (infoW.name), "Sonvale");
        EXPECT_EQ (fromUtf16 (infoW.vendor), "Sonvale");
        EXPECT_EQ (fromUtf16 (infoW.version), "1.0.0");
        EXPECT_EQ (fromUtf16 (infoW.sdkVersion), kVstVersionString);
        EXPECT_STREQ (infoW.subCategories, expected.subCategories);
        EXPECT_EQ (infoW.classFlags, 0u);
        expectClassId (infoW.cid, expected);
    }

    factory3->release();
    factory2->release();
}

// Every platform entry point, including the factory function and the module entry and exit, must
// be exported by name.
TEST_F (ModuleFactory, ModuleExportsTheEntryPoints)
{
    for (const auto* name : moduleEntryPoints)
        EXPECT_NE (SharedLibrary::find (library, name), nullptr) << name;
}

// JUCE's wrapper marks its (renamed) factory function for export with the attribute Windows
// requires, which no linker option takes back there; the export list hides it on Linux.
#ifndef _WIN32
TEST_F (ModuleFactory, ModuleHidesJucesFactoryFunction)
{
    // find looks only through this module's handle, so this checks what the module exports and not
    // what another library defines.
    EXPECT_EQ (SharedLibrary::find (library, "juceGetPluginFactory"), nullptr);
}
#endif

// -1 lies below the list, 3 is one past the last of the three entries, and 64 is far beyond; each
// getter must reject all three with kInvalidArgument.
TEST_F (ModuleFactory, IndexOutsideTheClassListIsRefused)
{
    auto* factory3 = query<IPluginFactory3>();
    ASSERT_NE (factory3, nullptr);

    for (const int32 index : { -1, 3, 64 })
    {
        PClassInfo info;
        PClassInfo2 info2;
        PClassInfoW infoW;
        EXPECT_EQ (factory->getClassInfo (index, &info), kInvalidArgument) << index;
        EXPECT_EQ (factory3->getClassInfo2 (index, &info2), kInvalidArgument) << index;
        EXPECT_EQ (factory3->getClassInfoUnicode (index, &infoW), kInvalidArgument) << index;
    }

    factory3->release();
}

// Each successful query adds a reference, so releasing it must return 1, the fixture's own
// reference, and every ID must return the same pointer.
TEST_F (ModuleFactory, FactoryIsOneObjectBehindItsInterfacesWithOneReference)
{
    for (const auto* id : { &IPluginFactory::iid, &IPluginFactory2::iid, &IPluginFactory3::iid, &FUnknown::iid })
    {
        void* obj = nullptr;
        ASSERT_EQ (factory->queryInterface (*id, &obj), kResultOk);
        EXPECT_EQ (obj, factory);
        EXPECT_EQ (static_cast<FUnknown*> (obj)->release(), 1u);
    }

    for (const auto* id : foreignInterfaces)
    {
        // obj is preset to a non-null value so the test sees that a refused query clears it.
        void* obj = factory;
        EXPECT_EQ (factory->queryInterface (*id, &obj), kNoInterface);
        EXPECT_EQ (obj, nullptr);
    }

    // Adding one reference gives 2 and releasing it gives 1, which confirms the fixture holds
    // exactly one.
    EXPECT_EQ (factory->addRef(), 2u);
    EXPECT_EQ (factory->release(), 1u);
}

TEST_F (ModuleFactory, EachCallGivesAFactoryOfItsOwnOverTheSameClasses)
{
    // A second call must return a distinct object listing the same three classes, and releasing it
    // must take its count to 0.
    auto* second = getFactory();
    ASSERT_NE (second, nullptr);
    EXPECT_NE (second, factory);
    EXPECT_EQ (second->countClasses(), 3);
    EXPECT_EQ (second->release(), 0u);

    // Releasing the second must leave the framework's factory behind the first intact.
    PClassInfo info;
    ASSERT_EQ (factory->getClassInfo (0, &info), kResultOk);
    EXPECT_STREQ (info.category, "Audio Module Class");
}

// Capacity 64 leaves room for the two bytes "[]"; capacity 1 takes only "[" and the call must
// return kResultFalse; capacity 0 takes nothing. Each case uses a fresh instance and releases it
// to 0.
TEST_F (ModuleFactory, CompatibilityClassWritesAnEmptyJsonList)
{
    struct Case
    {
        const char* name;
        size_t capacity;
        tresult expectedResult;
        std::string expectedBytes;
    };

    const Case cases[] = {
        { "room to spare", 64, kResultTrue, "[]" },
        { "room for one byte", 1, kResultFalse, "[" },
        { "no room", 0, kResultFalse, "" },
    };

    for (const auto& c : cases)
    {
        auto* compatibility = createCompatibility();
        ASSERT_NE (compatibility, nullptr) << c.name;

        MemoryStream stream (c.capacity);
        EXPECT_EQ (compatibility->getCompatibilityJSON (&stream), c.expectedResult) << c.name;
        EXPECT_EQ (stream.bytes, c.expectedBytes) << c.name;
        // A count of 1 means the module gave back every reference it took on the stream.
        EXPECT_EQ (stream.references, 1u) << c.name;

        EXPECT_EQ (compatibility->release(), 0u) << c.name;
    }
}

// A null stream must be refused. Both FUnknown and the compatibility interface must return the
// same object with one added reference, and any other interface must be refused with obj cleared.
TEST_F (ModuleFactory, CompatibilityObjectAnswersOnlyForItsInterfaceAndFUnknown)
{
    auto* compatibility = createCompatibility();
    ASSERT_NE (compatibility, nullptr);
    EXPECT_EQ (compatibility->getCompatibilityJSON (nullptr), kInvalidArgument);

    void* obj = nullptr;
    ASSERT_EQ (compatibility->queryInterface (FUnknown::iid, &obj), kResultOk);
    EXPECT_EQ (obj, compatibility);
    EXPECT_EQ (static_cast<FUnknown*> (obj)->release(), 1u);

    ASSERT_EQ (compatibility->queryInterface (compatibilityInterfaceId, &obj), kResultOk);
    EXPECT_EQ (obj, compatibility);
    EXPECT_EQ (static_cast<FUnknown*> (obj)->release(), 1u);

    for (const auto* id : foreignInterfaces)
    {
        obj = compatibility;
        EXPECT_EQ (compatibility->queryInterface (*id, &obj), kNoInterface);
        EXPECT_EQ (obj, nullptr);
    }

    EXPECT_EQ (compatibility->release(), 0u);
}

// Asking for the compatibility class with an interface it does not implement must fail without
// creating anything, leaving obj null.
TEST_F (ModuleFactory, CompatibilityClassIsNotCreatedForAForeignInterface)
{
    PClassInfo info;
    ASSERT_EQ (factory->getClassInfo (2, &info), kResultOk);

    for (const auto* id : foreignInterfaces)
    {
        void* obj = factory;
        EXPECT_EQ (factory->createInstance (info.cid, *id, &obj), kNoInterface);
        EXPECT_EQ (obj, nullptr);
    }
}

// Hosts list the program through the unit information that both the component and the controller
// offer; the controller knows it only once it is connected to its component, as a host connects them.
TEST_F (ModuleFactory, ProgramListHoldsOneProgramNamedDefault)
{
    PClassInfo componentClass;
    ASSERT_EQ (factory->getClassInfo (0, &componentClass), kResultOk);

    Reference<Vst::IComponent> component;
    ASSERT_EQ (factory->createInstance (componentClass.cid, Vst::IComponent::iid, component.out()), kResultOk);
    // Initialised without a host context, since the test provides none.
    ASSERT_EQ (component->initialize (nullptr), kResultOk);

    TUID controllerClass {};
    // The controller's class ID comes from the component, the way a host finds the controller that
    // belongs to it.
    ASSERT_EQ (component->getControllerClassId (controllerClass), kResultOk);
    Reference<Vst::IEditController> controller;
    ASSERT_EQ (factory->createInstance (controllerClass, Vst::IEditController::iid, controller.out()), kResultOk);
    ASSERT_EQ (controller->initialize (nullptr), kResultOk);

    Reference<Vst::IConnectionPoint> componentConnection, controllerConnection;
    ASSERT_TRUE (queryFrom (component.object, componentConnection));
    ASSERT_TRUE (queryFrom (controller.object, controllerConnection));
    // Connections are made in both directions; the controller's unit information depends on this,
    // as the comment above explains.
    ASSERT_EQ (componentConnection->connect (controllerConnection.object), kResultOk);
    ASSERT_EQ (controllerConnection->connect (componentConnection.object), kResultOk);

    Reference<Vst::IUnitInfo> componentUnits, controllerUnits;
    ASSERT_TRUE (queryFrom (component.object, componentUnits));
    ASSERT_TRUE (queryFrom (controller.object, controllerUnits));

    // The same unit, list and program must be reported by both objects.
    for (auto* units : { componentUnits.object, controllerUnits.object })
    {
        SCOPED_TRACE (units == componentUnits.object ? "component" : "controller");

        Vst::UnitInfo root {};
        ASSERT_EQ (units->getUnitCount(), 1);
        // These unit calls report success as kResultTrue.
        ASSERT_EQ (units->getUnitInfo (0, root), kResultTrue);
        EXPECT_EQ (fromUtf16 (root.name), "Root Unit");

        ASSERT_EQ (units->getProgramListCount(), 1);
        Vst::ProgramListInfo list {};
        ASSERT_EQ (units->getProgramListInfo (0, list), kResultTrue);
        EXPECT_EQ (fromUtf16 (list.name), "Factory Presets");
        EXPECT_EQ (list.programCount, 1);
        // The root unit must refer to the list by the same ID the list reports.
        EXPECT_EQ (root.programListId, list.id);

        Vst::String128 name {};
        ASSERT_EQ (units->getProgramName (list.id, 0, name), kResultTrue);
        EXPECT_EQ (fromUtf16 (name), "Default");
    }

    // Teardown runs in reverse: disconnect both ways, terminate the controller, then the
    // component; the References release the interfaces at the end of the scope.
    EXPECT_EQ (controllerConnection->disconnect (componentConnection.object), kResultOk);
    EXPECT_EQ (componentConnection->disconnect (controllerConnection.object), kResultOk);
    EXPECT_EQ (controller->terminate(), kResultOk);
    EXPECT_EQ (component->terminate(), kResultOk);
}
