/*
 * Converts a Config to and from the JSON text the sandbox child reads, leaving out the Stdin,
 * Stdout and Stderr members. ToJSON assigns members through an ordered_json, so keys come out in
 * assignment order. It writes path sets as arrays in the set's ascending order and other empty
 * lists as null through ListOrNull. FromJSON accepts a missing or null member anywhere and falls
 * back to the Config defaults. It turns every nlohmann exception, such as malformed text or a
 * wrong type, into a failed Result.
 */
#include "sandbox/config.h"

#include <nlohmann/json.hpp>

#include "act/gofmt.h"

namespace sandbox {
namespace {

using ojson = nlohmann::ordered_json;

// Lists other than path sets are null when empty, as the child expects.
template <class T, class F>
ojson ListOrNull(const std::vector<T>& items, F&& each) {
  // An empty vector becomes null rather than [], so a Config without mounts writes "mounts": null.
  if (items.empty()) return nullptr;
  ojson out = ojson::array();
  for (const T& item : items) out.push_back(each(item));
  return out;
}

ojson Strings(const std::vector<std::string>& items) {
  return ListOrNull(items, [](const std::string& s) { return ojson(s); });
}

// Path sets are always arrays, [] when empty, unlike the other lists; iterating the std::set
// yields ascending order.
ojson Paths(const PathSet& set) {
  ojson out = ojson::array();
  for (const std::string& p : set) out.push_back(p);
  return out;
}

// Decoding accepts null or a missing member for any list.
std::vector<std::string> ReadStrings(const nlohmann::json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  // An element that is not a string throws a type error, which FromJSON turns into a failure.
  for (const auto& v : *it) out.push_back(v.get<std::string>());
  return out;
}

PathSet ReadPaths(const nlohmann::json& obj, const char* key) {
  std::vector<std::string> items = ReadStrings(obj, key);
  // Duplicate entries collapse in the set, so ["/a","/a"] reads back as one path.
  return PathSet(items.begin(), items.end());
}

template <class T>
T Get(const nlohmann::json& obj, const char* key, T fallback) {
  // Only absence and null choose the fallback; a value of another type throws from get<T>, so
  // "timeout": null gives 0 while "timeout": "5" fails the whole parse.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  return it->get<T>();
}

}  // namespace

std::string ToJSON(const Config& c) {
  // Because ordered_json keeps insertion order, the sequence of assignments below fixes the key
  // order of the wire format; the network members use capitalized keys, the others lowercase.
  ojson j;
  j["abi_ver"] = c.AbiVer;
  j["environ"] = Strings(c.Environ);
  j["home_dir"] = c.HomeDir;
  j["mounts"] = ListOrNull(c.Mounts, [](const Mount& m) {
    ojson o;
    o["src"] = m.Src;
    o["dst"] = m.Dst;
    o["write"] = m.Write;
    o["exec"] = m.Exec;
    return o;
  });
  ojson outbound;
  outbound["Allow"] = c.Network.Outbound.Allow;
  outbound["Block"] = Strings(c.Network.Outbound.Block);
  ojson inbound;
  inbound["Bind"] = c.Network.Inbound.Bind;
  inbound["Ports"] = ListOrNull(c.Network.Inbound.Ports, [](const PortMapping& p) {
    ojson o;
    o["Proto"] = p.Proto;
    o["Src"] = p.Src;
    o["Dst"] = p.Dst;
    return o;
  });
  ojson network;
  network["Bypass"] = c.Network.Bypass;
  network["Outbound"] = std::move(outbound);
  network["Inbound"] = std::move(inbound);
  j["network"] = std::move(network);
  j["private_tmp"] = c.PrivateTmp;
  j["ro_paths"] = Paths(c.RoPaths);
  j["rox_paths"] = Paths(c.RoxPaths);
  j["rw_paths"] = Paths(c.RwPaths);
  j["rwx_paths"] = Paths(c.RwxPaths);
  j["shell"] = Strings(c.Shell);
  j["timeout"] = c.Timeout;
  ojson limits;
  limits["address_space"] = c.Limits.AddressSpace;
  limits["processes"] = c.Limits.Processes;
  limits["file_size"] = c.Limits.FileSize;
  limits["cpu_seconds"] = c.Limits.CpuSeconds;
  j["limits"] = std::move(limits);
  return act::DumpJSON(j);
}

act::Result<Config> FromJSON(std::string_view text) {
  try {
    // Reading uses the unordered json type, since lookups by key do not depend on member order.
    nlohmann::json j = nlohmann::json::parse(text);
    if (!j.is_object()) return act::Fail(act::Error("sandbox config: not a JSON object"));
    Config c;
    c.AbiVer = Get<int>(j, "abi_ver", 0);
    c.Environ = ReadStrings(j, "environ");
    c.HomeDir = Get<std::string>(j, "home_dir", "");
    // A member missing inside one mount entry leaves that field empty or false rather than
    // failing.
    if (auto it = j.find("mounts"); it != j.end() && !it->is_null()) {
      for (const auto& m : *it) {
        c.Mounts.push_back(Mount{Get<std::string>(m, "src", ""), Get<std::string>(m, "dst", ""),
                                 Get<bool>(m, "write", false), Get<bool>(m, "exec", false)});
      }
    }
    // A network member that is absent or not an object leaves every network setting at its
    // default.
    if (auto it = j.find("network"); it != j.end() && it->is_object()) {
      const nlohmann::json& n = *it;
      c.Network.Bypass = Get<bool>(n, "Bypass", false);
      if (auto o = n.find("Outbound"); o != n.end() && o->is_object()) {
        c.Network.Outbound.Allow = Get<bool>(*o, "Allow", false);
        c.Network.Outbound.Block = ReadStrings(*o, "Block");
      }
      if (auto in = n.find("Inbound"); in != n.end() && in->is_object()) {
        c.Network.Inbound.Bind = Get<std::string>(*in, "Bind", "");
        if (auto p = in->find("Ports"); p != in->end() && !p->is_null()) {
          for (const auto& pm : *p) {
            c.Network.Inbound.Ports.push_back(
                PortMapping{Get<std::string>(pm, "Proto", ""), Get<int>(pm, "Src", 0), Get<int>(pm, "Dst", 0)});
          }
        }
      }
    }
    c.PrivateTmp = Get<bool>(j, "private_tmp", false);
    c.RoPaths = ReadPaths(j, "ro_paths");
    c.RoxPaths = ReadPaths(j, "rox_paths");
    c.RwPaths = ReadPaths(j, "rw_paths");
    c.RwxPaths = ReadPaths(j, "rwx_paths");
    c.Shell = ReadStrings(j, "shell");
    c.Timeout = Get<int>(j, "timeout", 0);
    if (auto it = j.find("limits"); it != j.end() && it->is_object()) {
      // When "limits" is absent, c.Limits keeps its defaults; each absent member also falls back
      // to the same default, so {"limits":{"processes":0}} keeps the 4 GiB address space but lifts
      // the process limit.
      const Limits defaults;
      c.Limits.AddressSpace = Get<std::int64_t>(*it, "address_space", defaults.AddressSpace);
      c.Limits.Processes = Get<int>(*it, "processes", defaults.Processes);
      c.Limits.FileSize = Get<std::int64_t>(*it, "file_size", defaults.FileSize);
      c.Limits.CpuSeconds = Get<int>(*it, "cpu_seconds", defaults.CpuSeconds);
    }
    return c;
  } catch (const nlohmann::json::exception& e) {
    return act::Fail(act::Errorf("sandbox config: {}", e.what()));
  }
}

}  // namespace sandbox
