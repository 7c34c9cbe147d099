#pragma once

#include "LocalHttpServer.h"
#include "PluginUpdateChecker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

// Gives the whole test run a home folder of its own; register it with
// ::testing::AddGlobalTestEnvironment in every test program that opens the settings file.
class TemporaryHome : public ::testing::Environment
{
public:
    static juce::File folder() { return instance != nullptr ? instance->getFolder() : juce::File(); }

    void SetUp() override
    {
        home = std::make_unique<TemporaryHomeFolder>();

        // A failure here would only mark every test skipped; stop the run so that it shows.
        if (!home->isReady())
        {
            std::cerr << "cannot give the settings file a folder of its own\n";
            std::exit (EXIT_FAILURE);
        }

        instance = home.get();
    }

    void TearDown() override
    {
        instance = nullptr;
        home.reset();
    }

private:
    std::unique_ptr<TemporaryHomeFolder> home;
    static inline const TemporaryHomeFolder* instance = nullptr;
};

inline juce::File settingsFile() { return PluginUpdateChecker::createPropertiesFile()->getFile(); }

inline std::unique_ptr<juce::XmlElement> readSettingsXml() { return juce::parseXML (settingsFile()); }

// Reads the "val" of one key from the settings file as it is on disk.
inline juce::String storedSetting (const juce::String& key)
{
    if (auto xml = readSettingsXml())
        for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
            if (value->getStringAttribute ("name") == key)
                return value->getStringAttribute ("val");

    return {};
}
