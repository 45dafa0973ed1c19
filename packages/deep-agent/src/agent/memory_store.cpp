/*
 * Keeps JSON values in a two-level map, first by namespace and then by key. Reads look entries up
 * without creating any and hand out copies, so a caller's changes reach the store only through
 * another put. Namespaces match as whole vectors: listing {"a"} shows nothing stored under {"a",
 * "b"}.
 */
#include "deep_agent/agent/memory_store.hpp"

namespace deep_agent::agent {

// An unknown namespace and an unknown key both give nullopt. A stored JSON null is different: it
// comes back as an optional that holds null, so callers should test the optional before the value.
std::optional<nlohmann::ordered_json> MemoryStore::get(const StoreNamespace& ns, const std::string& key) const {
  auto space = data_.find(ns);
  if (space == data_.end()) return std::nullopt;
  auto it = space->second.find(key);
  if (it == space->second.end()) return std::nullopt;
  return it->second;
}

void MemoryStore::put(const StoreNamespace& ns, const std::string& key, nlohmann::ordered_json value) {
  // operator[] creates the namespace and the key when they are missing, and an existing value is
  // replaced whole, not merged.
  data_[ns][key] = std::move(value);
}

// Erasing the last key leaves an empty inner map behind. Callers can't tell the difference,
// because get, remove and list treat an empty namespace like an unknown one.
bool MemoryStore::remove(const StoreNamespace& ns, const std::string& key) {
  auto space = data_.find(ns);
  // The end check has to come first, since the right side dereferences the iterator. erase returns
  // the number of keys removed, here 0 or 1.
  return space != data_.end() && space->second.erase(key) > 0;
}

// Builds a snapshot, so the caller may put or remove entries while looping over the result. The
// order comes from the inner std::map, which compares keys as strings: "10" sorts before "9".
std::vector<std::pair<std::string, nlohmann::ordered_json>> MemoryStore::list(const StoreNamespace& ns) const {
  std::vector<std::pair<std::string, nlohmann::ordered_json>> out;
  auto space = data_.find(ns);
  if (space == data_.end()) return out;
  for (const auto& [k, v] : space->second) out.emplace_back(k, v);
  return out;
}

}  // namespace deep_agent::agent
