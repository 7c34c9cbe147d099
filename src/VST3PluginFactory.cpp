#include "VST3PluginCompatibility.h"

#include <pluginterfaces/base/fstrdefs.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/vsttypes.h>

#include <atomic>

// JUCE's wrapper is compiled with its GetPluginFactory renamed to this (see CMakeLists.txt); the module's
// own GetPluginFactory below hands out JUCE's factory with the compatibility class added.
extern "C" Steinberg::IPluginFactory* PLUGIN_API juceGetPluginFactory();

namespace SonvaleVST3
{
DEF_CLASS_IID (IPluginCompatibility)
}

namespace
{
using namespace Steinberg;

template <typename Interface>
bool isInterface (const TUID interfaceId)
{
    return FUnknownPrivate::iidEqual (interfaceId, Interface::iid);
}

// Reference counting and interface queries for the module's own objects: each starts with its creator's
// reference and answers for its interface and the bases listed, which share its address.
template <typename Interface, typename... Bases>
class ComObject : public Interface
{
public:
    virtual ~ComObject() = default;

    tresult PLUGIN_API queryInterface (const TUID interfaceId, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;

        if (isInterface<Interface> (interfaceId) || (isInterface<Bases> (interfaceId) || ...))
        {
            addRef();
            *obj = static_cast<Interface*> (this);
            return kResultOk;
        }

        *obj = nullptr;
        return kNoInterface;
    }

    uint32 PLUGIN_API addRef() override { return ++refCount; }

    uint32 PLUGIN_API release() override
    {
        const auto remaining = --refCount;
        if (remaining == 0)
            delete this;
        return remaining;
    }

private:
    std::atomic<uint32> refCount { 1 };
};

const TUID compatibilityClassId =
    INLINE_UID (0xABCDEF01, 0xC0DEF00D, JucePlugin_ManufacturerCode, JucePlugin_PluginCode);

constexpr auto compatibilityCategory = "Plugin Compatibility Class";

// The same entry in the factory's three forms; the wide one gets its texts as UTF-16 literals, which
// the SDK's STR16 spells in the type its char16 is on each system.
const PClassInfo compatibilityClass (compatibilityClassId, PClassInfo::kManyInstances, compatibilityCategory,
                                     JucePlugin_Name);
const PClassInfo2 compatibilityClass2 (compatibilityClassId, PClassInfo::kManyInstances, compatibilityCategory,
                                       JucePlugin_Name, 0, "", JucePlugin_Manufacturer, JucePlugin_VersionString,
                                       kVstVersionString);
const PClassInfoW compatibilityClassW (compatibilityClassId, PClassInfo::kManyInstances, compatibilityCategory,
                                       STR16 (JucePlugin_Name), 0, "", STR16 (JucePlugin_Manufacturer),
                                       STR16 (JucePlugin_VersionString), STR16 (kVstVersionString));

class SonvalePluginFactory final : public ComObject<IPluginFactory3, IPluginFactory2, IPluginFactory, FUnknown>
{
public:
    // Takes over one reference to JUCE's factory and gives it back when the host lets go of this one.
    explicit SonvalePluginFactory (IPluginFactory3* juceFactoryToExtend) : juceFactory (juceFactoryToExtend) {}

    ~SonvalePluginFactory() override { juceFactory->release(); }

    tresult PLUGIN_API getFactoryInfo (PFactoryInfo* info) override { return juceFactory->getFactoryInfo (info); }

    int32 PLUGIN_API countClasses() override { return juceFactory->countClasses() + 1; }

    tresult PLUGIN_API getClassInfo (int32 index, PClassInfo* info) override
    {
        return answerClassInfo (index, info, compatibilityClass,
                                [this] (int32 i, PClassInfo* out) { return juceFactory->getClassInfo (i, out); });
    }

    tresult PLUGIN_API getClassInfo2 (int32 index, PClassInfo2* info) override
    {
        return answerClassInfo (index, info, compatibilityClass2,
                                [this] (int32 i, PClassInfo2* out) { return juceFactory->getClassInfo2 (i, out); });
    }

    tresult PLUGIN_API getClassInfoUnicode (int32 index, PClassInfoW* info) override
    {
        return answerClassInfo (index, info, compatibilityClassW,
                                [this] (int32 i, PClassInfoW* out)
                                { return juceFactory->getClassInfoUnicode (i, out); });
    }

    tresult PLUGIN_API createInstance (FIDString classId, FIDString interfaceId, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;

        *obj = nullptr;

        if (classId == nullptr || interfaceId == nullptr)
            return kInvalidArgument;

        if (!FUnknownPrivate::iidEqual (classId, compatibilityClassId))
            return juceFactory->createInstance (classId, interfaceId, obj);

        auto* object = new CompatibilityObject();
        const auto result = object->queryInterface (interfaceId, obj);
        object->release();
        return result;
    }

    tresult PLUGIN_API setHostContext (FUnknown* context) override { return juceFactory->setHostContext (context); }

private:
    class CompatibilityObject final : public ComObject<SonvaleVST3::IPluginCompatibility, FUnknown>
    {
    public:
        // The processor offers no VST3 client extensions, so the plug-in replaces no other: an empty list.
        tresult PLUGIN_API getCompatibilityJSON (IBStream* stream) override
        {
            if (stream == nullptr)
                return kInvalidArgument;

            char json[] = "[]";
            const auto length = (int32) sizeof (json) - 1;
            int32 written = 0;

            if (stream->write (json, length, &written) != kResultOk || written != length)
                return kResultFalse;

            return kResultTrue;
        }
    };

    // JUCE's classes keep their indices; the compatibility class follows them. JUCE does not check the
    // index itself, so one outside the list is refused here.
    template <typename Info, typename AskJuce>
    tresult answerClassInfo (int32 index, Info* info, const Info& compatibilityInfo, AskJuce askJuce)
    {
        if (info == nullptr)
            return kInvalidArgument;

        const auto juceClasses = juceFactory->countClasses();

        if (index >= 0 && index < juceClasses)
            return askJuce (index, info);

        if (index != juceClasses)
            return kInvalidArgument;

        *info = compatibilityInfo;
        return kResultOk;
    }

    IPluginFactory3* const juceFactory;
};
} // namespace

// The module's entry point. Each call gives the host a new factory with one reference, which the host releases.
extern "C" SMTG_EXPORT_SYMBOL Steinberg::IPluginFactory* PLUGIN_API GetPluginFactory()
{
    auto* juceFactory = juceGetPluginFactory();
    if (juceFactory == nullptr)
        return nullptr;

    void* juceFactory3 = nullptr;
    const auto queried = juceFactory->queryInterface (Steinberg::IPluginFactory3::iid, &juceFactory3);
    juceFactory->release();

    if (queried != Steinberg::kResultOk || juceFactory3 == nullptr)
        return nullptr;

    return new SonvalePluginFactory (static_cast<Steinberg::IPluginFactory3*> (juceFactory3));
}
