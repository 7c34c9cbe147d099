#pragma once

// The SDK's headers are not clean under the project's warning flags.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/ibstream.h>
#pragma GCC diagnostic pop

// JUCE 7.0.5's VST3 client registers only the audio module and the controller, so the module puts a
// factory of its own in front of JUCE's (VST3PluginFactory.cpp) to add the plug-in compatibility class.
// A JUCE version that provides that class itself makes this layer unnecessary: remove both files then.
namespace SonvaleVST3
{
// The VST3 SDK's plug-in compatibility interface, declared here from its published description:
// the object writes, as JSON, the list of plug-ins that this one replaces into the given stream.
class IPluginCompatibility : public Steinberg::FUnknown
{
public:
    // Returns kResultTrue once the whole JSON text is in the stream.
    virtual Steinberg::tresult PLUGIN_API getCompatibilityJSON (Steinberg::IBStream* stream) = 0;

    static const Steinberg::FUID iid;
};

DECLARE_CLASS_IID (IPluginCompatibility, 0x4AFD4B6A, 0x35D7C240, 0xA5C31414, 0xFB7D15E6)
} // namespace SonvaleVST3
