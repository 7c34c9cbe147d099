#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/vsttypes.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <string>

using namespace Steinberg;

namespace
{
std::string moduleBinaryPath() { return std::string (SONVALE_VST3_BUNDLE) + "/Contents/x86_64-linux/Sonvale.so"; }

std::string fromUtf16 (const char16* text)
{
    std::string out;
    for (; *text != 0; ++text)
        out += (char) *text;
    return out;
}

// The module loaded as a host loads it: dlopen, ModuleEntry, GetPluginFactory.
struct ModuleFactory : ::testing::Test
{
    void* library = nullptr;
    IPluginFactory* factory = nullptr;

    void SetUp() override
    {
        library = dlopen (moduleBinaryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE (library, nullptr) << dlerror();

        if (auto moduleEntry = reinterpret_cast<bool (*) (void*)> (dlsym (library, "ModuleEntry")))
            ASSERT_TRUE (moduleEntry (library));

        auto getFactory = reinterpret_cast<IPluginFactory* (*) ()> (dlsym (library, "GetPluginFactory"));
        ASSERT_NE (getFactory, nullptr);
        factory = getFactory();
        ASSERT_NE (factory, nullptr);
    }

    void TearDown() override
    {
        if (factory != nullptr)
            factory->release();

        if (library != nullptr)
        {
            if (auto moduleExit = reinterpret_cast<bool (*)()> (dlsym (library, "ModuleExit")))
                moduleExit();
            dlclose (library);
        }
    }

    template <typename Interface>
    Interface* query()
    {
        Interface* result = nullptr;
        if (factory->queryInterface (Interface::iid, reinterpret_cast<void**> (&result)) != kResultOk)
            return nullptr;
        return result;
    }
};

struct ExpectedClass
{
    const char* category;
    std::array<unsigned char, 8> idPrefix;
    const char* subCategories;
};

const ExpectedClass expectedClasses[] = {
    { "Audio Module Class", { 0xAB, 0xCD, 0xEF, 0x01, 0x91, 0x82, 0xFA, 0xEB }, "Fx" },
    { "Component Controller Class", { 0xAB, 0xCD, 0xEF, 0x01, 0x12, 0x34, 0xAB, 0xCD }, "Fx" },
};

void expectClassId (const TUID cid, const ExpectedClass& expected)
{
    const auto* bytes = reinterpret_cast<const unsigned char*> (cid);
    EXPECT_EQ (0, std::memcmp (bytes, expected.idPrefix.data(), 8)) << expected.category;
    EXPECT_EQ (std::string (reinterpret_cast<const char*> (bytes) + 8, 8), "SonvSnvl") << expected.category;
}
} // namespace

TEST_F (ModuleFactory, FactoryInformation)
{
    PFactoryInfo info;
    ASSERT_EQ (factory->getFactoryInfo (&info), kResultOk);
    EXPECT_STREQ (info.vendor, "Sonvale");
    EXPECT_STREQ (info.url, "");
    EXPECT_STREQ (info.email, "");
    EXPECT_EQ (info.flags, 16);
}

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
