/*
 * Hosts the built bundle through JUCE's VST3 format as a DAW would: it scans the file, checks the
 * description it yields, creates an instance at 48 kHz with 512-sample blocks, and checks its
 * parameters, buses and processing. The fixture scans in SetUp, and createInstance builds from the
 * first description found, returning null if none was found. passesThroughUnchanged applies a
 * layout and compares each processed block with the input bit for bit. main keeps a JUCE GUI
 * initialiser alive for the whole run, so every test runs with JUCE initialised.
 */
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cstring>

namespace
{
// The built bundle seen through the framework's VST3 hosting, as a DAW would scan and load it.
struct HostedSonvale : ::testing::Test
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;

    // If the scan finds nothing, found stays empty, ScanFindsOneEffectWithItsIdentity fails on its
    // count, and createInstance returns null.
    void SetUp() override { format.findAllTypesForFile (found, SONVALE_VST3_PLUGIN); }

    std::unique_ptr<juce::AudioPluginInstance> createInstance()
    {
        if (found.isEmpty())
            return {};

        juce::String error;
        // Created at 48000 Hz with 512-sample blocks; a non-empty error fails the test, and the
        // instance is still returned.
        auto instance = format.createInstanceFromDescription (*found[0], 48000.0, 512, error);
        EXPECT_TRUE (error.isEmpty()) << error;
        return instance;
    }
};

// Returns false if the layout is refused. Otherwise it processes eight blocks of noise and returns
// true only if every channel of every block comes out identical to its input.
bool passesThroughUnchanged (juce::AudioPluginInstance& instance, const juce::AudioChannelSet& set)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);

    if (!instance.setBusesLayout (layout))
        return false;

    instance.prepareToPlay (48000.0, 512);

    // The fixed seed of 99 gives the same input on every run, so a failure can be repeated.
    juce::Random random (99);
    const auto channels = set.size();
    bool identical = true;

    for (int block = 0; block < 8; ++block)
    {
        juce::AudioBuffer<float> buffer (channels, 512);
        for (int c = 0; c < channels; ++c)
            for (int f = 0; f < 512; ++f)
                buffer.setSample (c, f, random.nextFloat() * 2.0f - 1.0f);

        juce::AudioBuffer<float> original;
        original.makeCopyOf (buffer);
        juce::MidiBuffer midi;
        instance.processBlock (buffer, midi);

        // The comparison is exact (memcmp) rather than within a tolerance. Once identical becomes
        // false it stays false, while the remaining blocks are still processed.
        for (int c = 0; c < channels; ++c)
            identical =
                identical
                && std::memcmp (buffer.getReadPointer (c), original.getReadPointer (c), sizeof (float) * 512) == 0;
    }

    // Releasing resources lets the next call apply a different layout and prepare again.
    instance.releaseResources();
    return identical;
}
} // namespace

TEST_F (HostedSonvale, ScanFindsOneEffectWithItsIdentity)
{
    ASSERT_EQ (found.size(), 1);
    const auto& description = *found[0];

    EXPECT_EQ (description.name, "Sonvale");
    EXPECT_EQ (description.manufacturerName, "Sonvale");
    EXPECT_EQ (description.version, "1.0.0");
    // Only "Fx" must appear in the category; anything else in it is allowed.
    EXPECT_TRUE (description.category.contains ("Fx")) << description.category;
    EXPECT_FALSE (description.isInstrument);
    EXPECT_EQ (description.pluginFormatName, "VST3");
}

TEST_F (HostedSonvale, InstanceHasOnlyTheBypassParameterAndAnEditor)
{
    auto instance = createInstance();
    ASSERT_NE (instance, nullptr);

    const auto& parameters = instance->getParameters();
    ASSERT_EQ (parameters.size(), 1);
    EXPECT_EQ (parameters[0]->getName (64), "Bypass");
    // The single parameter must also be the one the host uses for bypass, and it must start at 0.
    EXPECT_EQ (instance->getBypassParameter(), parameters[0]);
    EXPECT_EQ (parameters[0]->getValue(), 0.0f);

    EXPECT_TRUE (instance->hasEditor());
    EXPECT_FALSE (instance->acceptsMidi());
    EXPECT_FALSE (instance->producesMidi());
    EXPECT_EQ (instance->getLatencySamples(), 0);
    EXPECT_EQ (instance->getMainBusNumInputChannels(), 2);
    EXPECT_EQ (instance->getMainBusNumOutputChannels(), 2);
}

TEST_F (HostedSonvale, AudioPassesThroughBitExactInMonoAndStereo)
{
    auto instance = createInstance();
    ASSERT_NE (instance, nullptr);

    // Stereo is run again after mono to check that the instance switches back to stereo and still
    // passes audio through unchanged.
    EXPECT_TRUE (passesThroughUnchanged (*instance, juce::AudioChannelSet::stereo()));
    EXPECT_TRUE (passesThroughUnchanged (*instance, juce::AudioChannelSet::mono()));
    EXPECT_TRUE (passesThroughUnchanged (*instance, juce::AudioChannelSet::stereo()));
}

TEST_F (HostedSonvale, RefusesLayoutsItCannotStream)
{
    auto instance = createInstance();
    ASSERT_NE (instance, nullptr);

    juce::AudioProcessor::BusesLayout monoToStereo;
    monoToStereo.inputBuses.add (juce::AudioChannelSet::mono());
    monoToStereo.outputBuses.add (juce::AudioChannelSet::stereo());
    // Both a mono-to-stereo layout and 5.1 must be refused.
    EXPECT_FALSE (instance->checkBusesLayoutSupported (monoToStereo));

    juce::AudioProcessor::BusesLayout surround;
    surround.inputBuses.add (juce::AudioChannelSet::create5point1());
    surround.outputBuses.add (juce::AudioChannelSet::create5point1());
    EXPECT_FALSE (instance->checkBusesLayoutSupported (surround));
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
