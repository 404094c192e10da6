// The microphone inventory over the simulated audio-input layer: listing,
// name resolution and the configuration check before a stream is built.
#include <gtest/gtest.h>

#include "../platform/printers.hpp"

#include "mic/mic_inventory.hpp"
#include "platform/sim/sim_audio_input.hpp"

namespace tonvik::mic {
namespace {

using sim::SimMicrophone;

Error enumerate(std::string message) {
    return Error::backend(std::move(message)).with_context(ErrorContext{Operation::Enumerate, std::nullopt, std::nullopt});
}

class MicInventoryTest : public ::testing::Test {
protected:
    MicInventoryTest() {
        built_in = input.add_microphone({"Built-in Microphone", {}, true, {48000, 1, SampleEncoding::F32}, {}});
        usb = input.add_microphone({"USB Mic", {}, true, {44100, 2, SampleEncoding::I16}, {}});
        input.add_microphone({"Speakers", {}, false, {48000, 2, SampleEncoding::F32}, {}});
        input.set_default(usb);
    }

    sim::SimAudioInput input{std::make_shared<sim::SimClock>()};
    sim::SimAudioInput::MicId built_in, usb;
};

TEST_F(MicInventoryTest, ListsInputDevicesWithTheirDefaultConfiguration) {
    auto list = list_devices(input);
    ASSERT_TRUE(list.ok());
    const std::vector<DeviceInfo> expected = {
        {"Built-in Microphone", "Built-in Microphone", 48000, 1, false, false, SourceKind::Mic},
        {"USB Mic", "USB Mic", 44100, 2, false, true, SourceKind::Mic},
    };
    EXPECT_EQ(*list, expected);

    input.set_default(std::nullopt);
    list = list_devices(input);
    ASSERT_TRUE(list.ok());
    for (const DeviceInfo& d : *list) EXPECT_FALSE(d.is_default);
}

TEST_F(MicInventoryTest, AnyUnreadableMicrophoneFailsTheWholeListing) {
    struct Case {
        const char* name;
        std::function<void(sim::SimAudioInput&)> script;
        Error expected;
    };
    const Case cases[] = {
        {"default name", [&](auto& in) { in.update_microphone(usb, [](SimMicrophone& m) { m.name_error = "gone"; }); },
         enumerate("query default microphone name: gone")},
        {"enumeration", [](auto& in) { in.fail_enumeration("HAL busy"); }, enumerate("enumerate microphone devices: HAL busy")},
        {"device name",
         [&](auto& in) { in.update_microphone(built_in, [](SimMicrophone& m) { m.name_error = "no name"; }); },
         enumerate("query microphone device name: no name")},
        {"configuration",
         [&](auto& in) { in.update_microphone(built_in, [](SimMicrophone& m) { m.config_error = "busy"; }); },
         enumerate("query microphone input configuration: busy")},
    };
    for (const Case& c : cases) {
        sim::SimAudioInput fresh{std::make_shared<sim::SimClock>()};
        fresh.add_microphone({"Built-in Microphone", {}, true, {48000, 1, SampleEncoding::F32}, {}});
        fresh.add_microphone({"USB Mic", {}, true, {44100, 2, SampleEncoding::I16}, {}});
        fresh.set_default(usb);
        c.script(fresh);
        auto list = list_devices(fresh);
        ASSERT_FALSE(list.ok()) << c.name;
        EXPECT_EQ(list.error(), c.expected) << c.name;
    }
}

TEST_F(MicInventoryTest, ResolvesOnlyAUniqueName) {
    auto def = resolve_input_device(input, std::nullopt);
    ASSERT_TRUE(def.ok());
    EXPECT_EQ(*(*def)->name(), "USB Mic");

    auto named = resolve_input_device(input, std::string("Built-in Microphone"));
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(*(*named)->name(), "Built-in Microphone");

    auto missing = resolve_input_device(input, std::string("built-in microphone"));  // byte for byte
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::DeviceNotFound);

    auto output_only = resolve_input_device(input, std::string("Speakers"));
    ASSERT_FALSE(output_only.ok());
    EXPECT_EQ(output_only.error().kind(), ErrorKind::DeviceNotFound);

    input.add_microphone({"USB Mic", {}, true, {16000, 1, SampleEncoding::I16}, {}});
    auto twice = resolve_input_device(input, std::string("USB Mic"));
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().kind(), ErrorKind::AmbiguousDeviceName);
    auto list = list_devices(input);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[1].id, "USB Mic");
    EXPECT_EQ((*list)[2].id, "USB Mic");

    input.set_default(std::nullopt);
    auto no_default = resolve_input_device(input, std::nullopt);
    ASSERT_FALSE(no_default.ok());
    EXPECT_EQ(no_default.error().kind(), ErrorKind::DeviceNotFound);
    EXPECT_FALSE(query_native_format(input, std::nullopt));
    EXPECT_EQ(query_native_format(input, std::string("Built-in Microphone")), (NativeFormat{48000, 1}));
}

TEST_F(MicInventoryTest, ConfigurationCheckRejectsBadFormatsBeforeComparing) {
    auto device = *resolve_input_device(input, std::string("USB Mic"));
    struct Case {
        InputConfig config;
        std::optional<Error> expected;
    };
    const Case cases[] = {
        {{44100, 2, SampleEncoding::I16}, std::nullopt},
        {{44100, 4, SampleEncoding::I16}, Error::unsupported_format("native microphone channels must be one or two")},
        {{0, 2, SampleEncoding::I16}, Error::invalid_arg("native microphone rate and channels must be positive")},
        {{44100, 0, SampleEncoding::I16}, Error::invalid_arg("native microphone rate and channels must be positive")},
        {{44100, 1, SampleEncoding::I16}, Error::native_format_changed({44100, 2}, {44100, 1})},
        {{48000, 2, SampleEncoding::I16}, Error::native_format_changed({44100, 2}, {48000, 2})},
    };
    for (const Case& c : cases) {
        input.update_microphone(usb, [&](SimMicrophone& m) { m.config = c.config; });
        auto r = input_config::checked(*device, 44100, 2);
        if (!c.expected) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(*r, c.config);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.expected);
        }
    }
    input.update_microphone(usb, [](SimMicrophone& m) { m.config_error = "unplugged"; });
    auto r = input_config::checked(*device, 44100, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::backend("query microphone input configuration: unplugged"));
}

}  // namespace
}  // namespace tonvik::mic
