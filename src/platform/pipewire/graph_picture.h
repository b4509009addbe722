#pragma once
// What a PipeWire client sees of the graph through its registry: nodes, their ports and
// the links between them, kept current from the registry's events; and the endpoints
// (sinks, sources and the sinks' monitors) that pipewire-pulse would list.

#include <pipewire/pipewire.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxhaven::audio::pw {

// Initialises libpipewire once per process.
void ensure_initialised();

// "Audio server unavailable: ..." for a failed pw_context_connect. libpipewire reports
// a server that is not listening as "Host is down"; it reads "Connection refused" here,
// as from the PulseAudio host.
std::string connect_failure(int error);

struct NodeRecord {
  std::uint32_t id = 0;
  std::uint64_t serial = 0;
  std::string name;         // node.name, unique in practice
  std::string description;  // node.description, else node.nick, else node.name
  std::string media_class;
};

struct PortRecord {
  std::uint32_t id = 0;
  std::uint32_t node_id = 0;
  bool output = false;      // "out": data leaves the node
  bool monitor = false;     // a sink's monitor port
  std::uint32_t index = 0;  // port.id: the channel's place on its node
  std::string name;
};

class GraphPicture {
 public:
  // Registry events; the picture keeps nodes, ports and the "default" and "settings"
  // metadata objects' ids.
  void add_global(std::uint32_t id, const char* type, const spa_dict* props);
  // True when the removed global was known.
  bool remove_global(std::uint32_t id);

  const NodeRecord* node(std::uint32_t id) const;
  const NodeRecord* node_named(std::string_view name) const;
  // A node's ports of one kind, in channel order.
  std::vector<PortRecord> ports_of(std::uint32_t node_id, bool output, bool monitor) const;
  const PortRecord* port_named(std::uint32_t node_id, std::string_view name) const;

  std::optional<std::uint32_t> metadata_id(std::string_view name) const;
  const std::map<std::uint32_t, NodeRecord>& nodes() const { return nodes_; }

 private:
  std::map<std::uint32_t, NodeRecord> nodes_;
  std::map<std::uint32_t, PortRecord> ports_;
  std::map<std::string, std::uint32_t, std::less<>> metadata_;
};

// One capture or render endpoint, as pipewire-pulse lists it.
struct Endpoint {
  std::string node_name;    // the node to link to
  std::string description;  // what people see: "Headset Microphone", "Monitor of Speakers"
  bool capture = false;     // a source, or a sink's monitor
  bool monitor = false;     // a sink's monitor ports
  std::uint16_t channels = 0;
  std::uint64_t serial = 0;
};

struct Endpoints {
  std::vector<Endpoint> sinks;    // by serial
  std::vector<Endpoint> sources;  // by serial; a monitor stands at its sink's serial
};

Endpoints list_endpoints(const GraphPicture& picture);

// The node name inside a default-metadata value such as { "name": "speakers" }.
std::string default_node_name(std::string_view json_value);

}  // namespace voxhaven::audio::pw
