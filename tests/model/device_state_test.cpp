// Per-device state maps.
#include <gtest/gtest.h>

#include "foundation/log.hpp"
#include "model/device.hpp"

namespace restiva_sdk::model {
namespace {

TEST(DeviceState, ModelCodeAndSerialNumber) {
  restiva::log::CaptureSink logs;
  restiva::log::ScopedSink scope(logs);
  // An id that was never set reads as type 2, so 2 doubles as the default.
  EXPECT_EQ(get_device_type("ds-unknown"), 2);
  // Storing a serial number also sets the type: nothing here calls set_device_type for ds-vela,
  // yet its type reads 7 below.
  set_device_sn("ds-vela", "tmx48e0012");
  EXPECT_EQ(get_device_sn("ds-vela"), "tmx48e0012");
  EXPECT_EQ(get_device_type("ds-vela"), 7);
  EXPECT_EQ(logs.count("Setting device type for ds-vela: Vela", "restiva_sdk::model::device"), 1u);
  // An empty serial number is ignored and the cached one stays.
  set_device_sn("ds-vela", "");
  EXPECT_EQ(get_device_sn("ds-vela"), "tmx48e0012");
  // The second call changes nothing but is logged all the same, hence the count of 2.
  set_device_type("ds-x", 15);
  set_device_type("ds-x", 15);
  EXPECT_EQ(logs.count("Setting device type for ds-x: Sonnet"), 2u);
}

TEST(DeviceState, OrientationSupport) {
  struct Case {
    const char* id;
    std::uint8_t model;
    const char* sn;  // nullptr: none cached
    bool supported;
  };
  // For model 2, a serial that goes on after TMX26, in either letter case, rules support out,
  // while the bare five characters do not. Model 7 and a missing serial give false.
  const Case cases[] = {
      {"or-1", 2, "TMX26G123", false}, {"or-2", 2, "tmx26g123", false}, {"or-3", 2, "TMX26", true},
      {"or-4", 2, "AB123456", true},   {"or-5", 7, "AB123456", false},  {"or-6", 2, nullptr, false},
  };
  for (const auto& c : cases) {
    set_device_type(c.id, c.model);
    if (c.sn) set_device_sn(c.id, c.sn);
    EXPECT_EQ(device_supports_orientation(c.id), c.supported) << c.id;
  }
}

TEST(DeviceState, ShortName) {
  struct Case {
    const char* id;
    const char* name;
    const char* short_name;
  };
  // With a hyphen, the part after it is upper-cased and may be empty; a name without one is
  // returned unchanged. With no name, the last five characters of the id are upper-cased, or the
  // whole id if shorter.
  const Case cases[] = {
      {"sn-1", "Restiva-3a5f8", "3A5F8"}, {"sn-2", "Sleepband", "Sleepband"}, {"sn-3", "Restiva-", ""},
      {"aa:bb:cc:dd:ee:ff", nullptr, "EE:FF"}, {"ab", nullptr, "AB"},
  };
  for (const auto& c : cases) {
    if (c.name) set_device_name(c.id, c.name);
    EXPECT_EQ(get_device_short_name(c.id), c.short_name) << c.id;
  }
  set_device_name("sn-2", "");
  EXPECT_EQ(get_device_name("sn-2"), "Sleepband");
}

// The return value is true only when the state changes and the new state is NoContact. Storing
// Contact returns false, but it is stored: the NoContact after it counts as a change again.
TEST(DeviceState, ContactStateStoresOnlyChangesAndReportsNoContact) {
  EXPECT_FALSE(set_contact_state("cs-1", ContactState::Unknown));
  EXPECT_EQ(get_contact_state("cs-1"), ContactState::Unknown);
  EXPECT_TRUE(set_contact_state("cs-1", ContactState::NoContact));
  EXPECT_FALSE(set_contact_state("cs-1", ContactState::NoContact));
  EXPECT_FALSE(set_contact_state("cs-1", ContactState::Contact));
  EXPECT_TRUE(set_contact_state("cs-1", ContactState::NoContact));
  EXPECT_EQ(get_contact_state("cs-1"), ContactState::NoContact);
  set_device_orientation("cs-1", 1);
  set_device_orientation("cs-1", 1);
  EXPECT_EQ(get_device_orientation("cs-1"), 1);
}

}  // namespace
}  // namespace restiva_sdk::model
