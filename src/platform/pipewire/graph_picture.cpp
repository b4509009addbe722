/*
 * Keeps a local copy of the server's nodes, ports and metadata ids, and turns it into the list of
 * capture and playback endpoints. Registry events feed add_global and remove_global; the lookups
 * and list_endpoints then read the maps those two maintain. Objects refer to each other only by
 * id, and a port is matched to its node when a lookup asks, so the order in which their events
 * arrive does not matter. GraphPicture takes no lock, so events and lookups must not overlap on
 * different threads.
 */
#include "platform/pipewire/graph_picture.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <pipewire/extensions/metadata.h>

#include <nlohmann/json.hpp>

namespace voxhaven::audio::pw {
namespace {

std::string text_of(const spa_dict* props, const char* key) {
  const char* value = props ? spa_dict_lookup(props, key) : nullptr;
  return value ? value : "";
}

// Missing and non-numeric properties both come out as 0, so a port announced without a node id is
// filed under node 0.
std::uint64_t number_of(const spa_dict* props, const char* key) {
  const char* value = props ? spa_dict_lookup(props, key) : nullptr;
  return value ? std::strtoull(value, nullptr, 10) : 0;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The prefix test lets subclasses such as "Audio/Sink/Virtual" through. "Audio/Duplex" passes here
// and in is_source_class, so such a node is listed on both sides.
bool is_sink_class(std::string_view c) {
  return starts_with(c, "Audio/Sink") || c == "Audio/Duplex";
}
bool is_source_class(std::string_view c) {
  return starts_with(c, "Audio/Source") || c == "Audio/Duplex";
}

}  // namespace

void ensure_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

std::string connect_failure(int error) {
  // A missing socket file (ENOENT) also reads as a refused connection, so the message is the same
  // whether the socket is absent or nobody listens on it.
  if (error == EHOSTDOWN || error == ENOENT) error = ECONNREFUSED;
  return std::string("Audio server unavailable: ") + std::strerror(error);
}

void GraphPicture::add_global(std::uint32_t id, const char* type, const spa_dict* props) {
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    NodeRecord node;
    node.id = id;
    node.serial = number_of(props, PW_KEY_OBJECT_SERIAL);
    node.name = text_of(props, PW_KEY_NODE_NAME);
    node.description = text_of(props, PW_KEY_NODE_DESCRIPTION);
    if (node.description.empty()) node.description = text_of(props, PW_KEY_NODE_NICK);
    if (node.description.empty()) node.description = node.name;
    node.media_class = text_of(props, PW_KEY_MEDIA_CLASS);
    nodes_[id] = std::move(node);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    PortRecord port;
    port.id = id;
    port.node_id = static_cast<std::uint32_t>(number_of(props, PW_KEY_NODE_ID));
    port.output = text_of(props, PW_KEY_PORT_DIRECTION) == "out";
    port.monitor = text_of(props, PW_KEY_PORT_MONITOR) == "true";
    port.index = static_cast<std::uint32_t>(number_of(props, PW_KEY_PORT_ID));
    port.name = text_of(props, PW_KEY_PORT_NAME);
    ports_[id] = std::move(port);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    std::string name = text_of(props, "metadata.name");
    if (!name.empty()) metadata_[name] = id;
  }
}

bool GraphPicture::remove_global(std::uint32_t id) {
  // The + makes both erases run, where || could skip the second. Erasing a node leaves its ports
  // in place until their own removal events come.
  bool known = nodes_.erase(id) + ports_.erase(id) > 0;
  for (auto it = metadata_.begin(); it != metadata_.end(); ++it) {
    if (it->second == id) {
      metadata_.erase(it);
      known = true;
      break;
    }
  }
  return known;
}

const NodeRecord* GraphPicture::node(std::uint32_t id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

const NodeRecord* GraphPicture::node_named(std::string_view name) const {
  for (const auto& [id, node] : nodes_)
    if (node.name == name) return &node;
  return nullptr;
}

std::vector<PortRecord> GraphPicture::ports_of(std::uint32_t node_id, bool output,
                                               bool monitor) const {
  std::vector<PortRecord> out;
  for (const auto& [id, port] : ports_)
    if (port.node_id == node_id && port.output == output && port.monitor == monitor)
      out.push_back(port);
  // The map yields ports by global id, which need not follow the channels: ids 58 and 61 with
  // indexes 1 and 0 come out as 61, 58.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return out;
}

const PortRecord* GraphPicture::port_named(std::uint32_t node_id, std::string_view name) const {
  for (const auto& [id, port] : ports_)
    if (port.node_id == node_id && port.name == name) return &port;
  return nullptr;
}

std::optional<std::uint32_t> GraphPicture::metadata_id(std::string_view name) const {
  auto it = metadata_.find(name);
  if (it == metadata_.end()) return std::nullopt;
  return it->second;
}

Endpoints list_endpoints(const GraphPicture& picture) {
  Endpoints out;
  for (const auto& [id, node] : picture.nodes()) {
    // A stereo sink gives a two-channel playback entry from its input ports and a two-channel
    // monitor entry from its monitor outputs. A duplex node adds a third entry, its own source.
    if (is_sink_class(node.media_class)) {
      auto channels = picture.ports_of(id, false, false).size();
      out.sinks.push_back({node.name, node.description, false, false,
                           static_cast<std::uint16_t>(channels), node.serial});
      auto monitors = picture.ports_of(id, true, true).size();
      out.sources.push_back({node.name, "Monitor of " + node.description, true, true,
                             static_cast<std::uint16_t>(monitors), node.serial});
    }
    if (is_source_class(node.media_class)) {
      auto channels = picture.ports_of(id, true, false).size();
      out.sources.push_back({node.name, node.description, true, false,
                             static_cast<std::uint16_t>(channels), node.serial});
    }
  }
  auto by_serial = [](const Endpoint& a, const Endpoint& b) { return a.serial < b.serial; };
  std::stable_sort(out.sinks.begin(), out.sinks.end(), by_serial);
  // The sort must be stable: a duplex node's monitor and source have equal serials, and the
  // monitor, added first, stays ahead.
  std::stable_sort(out.sources.begin(), out.sources.end(), by_serial);
  return out;
}

std::string default_node_name(std::string_view json_value) {
  // With exceptions off, malformed text gives a discarded value that is not an object, so it ends
  // in the empty string just as a missing name does.
  auto parsed = nlohmann::json::parse(json_value, nullptr, false);
  if (parsed.is_object()) {
    auto it = parsed.find("name");
    if (it != parsed.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

}  // namespace voxhaven::audio::pw
