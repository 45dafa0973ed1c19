#pragma once
// The agent's memory store: JSON values by namespace and key, shared by every thread and every
// graph of the process and lost when the core service stops. The file backend keeps the agent
// files under /memories/ and /cache/ here.
//
// Thread: the core's event loop; not locked.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace deep_agent::agent {

using StoreNamespace = std::vector<std::string>;

class MemoryStore {
 public:
  std::optional<nlohmann::ordered_json> get(const StoreNamespace& ns, const std::string& key) const;
  void put(const StoreNamespace& ns, const std::string& key, nlohmann::ordered_json value);
  // True when there was a value.
  bool remove(const StoreNamespace& ns, const std::string& key);
  // Every key of the namespace with its value, in key order.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> list(const StoreNamespace& ns) const;

 private:
  std::map<StoreNamespace, std::map<std::string, nlohmann::ordered_json>> data_;
};

}  // namespace deep_agent::agent
