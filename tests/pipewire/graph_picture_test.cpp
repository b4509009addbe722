// The PipeWire host's picture of the graph: which nodes are endpoints, in which order,
// under which names and with how many channels, as pipewire-pulse lists them.
#include "platform/pipewire/graph_picture.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace voxhaven::audio::pw {
namespace {

// The dictionary only points at `items` and at the callers' strings, so it is valid for the length
// of the add_global call and no longer.
void add(GraphPicture& picture, std::uint32_t id, const char* type,
         std::initializer_list<std::pair<const char*, const char*>> props) {
  std::vector<spa_dict_item> items;
  for (auto& [key, value] : props) items.push_back(SPA_DICT_ITEM_INIT(key, value));
  // Pointer and count are taken after the last push_back, because a growing vector may move its
  // items.
  spa_dict dict = SPA_DICT_INIT(items.data(), static_cast<std::uint32_t>(items.size()));
  picture.add_global(id, type, &dict);
}

// A null description leaves the key out of the dictionary altogether, which is how a node without
// that property looks; a null value is never stored under it.
void node(GraphPicture& p, std::uint32_t id, const char* serial, const char* name,
          const char* description, const char* media_class) {
  if (description)
    add(p, id, PW_TYPE_INTERFACE_Node,
        {{"object.serial", serial},
         {"node.name", name},
         {"node.description", description},
         {"media.class", media_class}});
  else
    add(p, id, PW_TYPE_INTERFACE_Node,
        {{"object.serial", serial}, {"node.name", name}, {"media.class", media_class}});
}

// `node_id` is the owning node's global id as text, not its serial: the ports of the node added
// with id 60 and serial "70" say "60".
void port(GraphPicture& p, std::uint32_t id, const char* node_id, const char* direction,
          const char* index, bool monitor = false) {
  add(p, id, PW_TYPE_INTERFACE_Port,
      {{"node.id", node_id},
       {"port.direction", direction},
       {"port.id", index},
       {"port.monitor", monitor ? "true" : "false"},
       {"port.name", "p"}});
}

// Joins name and channel count, as in "USB Mic/2", so that one comparison checks order, names and
// counts together.
std::vector<std::string> descriptions(const std::vector<Endpoint>& endpoints) {
  std::vector<std::string> out;
  for (auto& e : endpoints) out.push_back(e.description + "/" + std::to_string(e.channels));
  return out;
}

// Order follows object.serial as a number, not the global id or the order of arrival: the headset
// (id 47, serial 52) comes before virt (id 45, serial 55). Monitors of the sinks come before the
// real sources.
TEST(GraphPicture, EndpointsAreSinksSourcesAndMonitorsBySerial) {
  GraphPicture p;
  node(p, 60, "70", "mic", "USB Mic", "Audio/Source");
  port(p, 61, "60", "out", "0");
  port(p, 62, "60", "out", "1");
  node(p, 40, "50", "cable", "CABLE Input", "Audio/Sink");
  port(p, 41, "40", "in", "0");
  // A monitor port counts for the sink's monitor and not for the sink. The headset has no such
  // port, so its monitor is expected with 0 channels while its sink and source have 1 each.
  port(p, 42, "40", "out", "0", true);
  node(p, 45, "55", "virt", nullptr, "Audio/Source/Virtual");  // no description: its name
  port(p, 46, "45", "out", "0");
  node(p, 47, "52", "headset", "Headset", "Audio/Duplex");
  port(p, 48, "47", "in", "0");
  port(p, 49, "47", "out", "0");
  node(p, 30, "40", "input.mic", "Loopback", "Stream/Input/Audio");  // a stream, not a device
  port(p, 31, "30", "in", "0");
  // Without a media.class the node belongs in neither list.
  add(p, 90, PW_TYPE_INTERFACE_Node, {{"object.serial", "99"}, {"node.name", "Dummy-Driver"}});

  Endpoints e = list_endpoints(p);
  EXPECT_EQ(descriptions(e.sinks), (std::vector<std::string>{"CABLE Input/1", "Headset/1"}));
  EXPECT_EQ(descriptions(e.sources),
            (std::vector<std::string>{"Monitor of CABLE Input/1", "Monitor of Headset/0",
                                      "Headset/1", "virt/1", "USB Mic/2"}));
  EXPECT_TRUE(e.sources[0].monitor && e.sources[0].capture);
  EXPECT_EQ(e.sources[0].node_name, "cable");

  // A removed node leaves the lists; its ports no longer count anywhere.
  EXPECT_TRUE(p.remove_global(40));
  EXPECT_EQ(descriptions(list_endpoints(p).sinks), (std::vector<std::string>{"Headset/1"}));
  // Removing an id that was never added reports false.
  EXPECT_FALSE(p.remove_global(12345));
}

TEST(GraphPicture, DefaultNodeNameComesFromTheMetadataValue) {
  EXPECT_EQ(default_node_name(R"({ "name": "speakers" })"), "speakers");
  EXPECT_EQ(default_node_name(R"({"name":"alsa_output.pci-0000_00_1f.3.analog-stereo"})"),
            "alsa_output.pci-0000_00_1f.3.analog-stereo");
  // A missing name, text that is not JSON and a name that is not a string all give the empty
  // string instead of an error.
  EXPECT_EQ(default_node_name(R"({ "other": 1 })"), "");
  EXPECT_EQ(default_node_name("not json"), "");
  EXPECT_EQ(default_node_name(R"({ "name": 5 })"), "");
}

}  // namespace
}  // namespace voxhaven::audio::pw
