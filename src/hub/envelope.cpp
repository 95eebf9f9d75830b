/*
 * Encodes and decodes the hub's JSON envelopes and provides small helpers: the join message, the
 * participant id from a connected event, random version-4 UUIDs and the wall clock in
 * milliseconds. Decoding accepts missing or null fields as empty, but a field of the wrong JSON
 * type fails with a decoder-style message naming the field. Encoding writes fields in a fixed
 * order and appends the payload last as text.
 */
#include "hub/envelope.h"

#include <chrono>

#include <openssl/rand.h>

#include "act/assert.h"
#include "act/gofmt.h"

namespace hub {
namespace {

using ordered = nlohmann::ordered_json;

// Reads obj[key] into out when present and not null; a value of another JSON
// type is an error naming the key, as a typed decoder reports it.
act::Status ReadString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return act::Fail(act::Errorf("json: cannot unmarshal {} into field {} of type string", it->type_name(), key));
  out = it->get<std::string>();
  return {};
}

}  // namespace

// Fields go out in this order: id, channel, session_id if non-empty, from, from_username if
// non-empty, to, unix_millis, then payload.
std::string EncodeEnvelope(const EnvelopeMessage& e) {
  ordered out = ordered::object();
  out["id"] = e.ID;
  out["channel"] = e.Channel;
  if (!e.SessionID.empty()) out["session_id"] = e.SessionID;
  out["from"] = e.From;
  if (!e.FromUsername.empty()) out["from_username"] = e.FromUsername;
  // has_to tells an absent list, written as null, from an empty array.
  out["to"] = e.has_to ? ordered(e.To) : ordered(nullptr);
  out["unix_millis"] = e.UnixMillis;
  // The payload's data is a map: its keys go out in ascending byte order,
  // which nlohmann::json keeps; splice it in instead of converting.
  std::string text = act::DumpJSON(out);
  // The object always has members, so a comma can follow them once the closing brace is removed.
  text.pop_back();  // the closing brace
  text += ",\"payload\":{\"type\":";
  text += act::DumpJSON(nlohmann::json(e.Payload.type));
  text += ",\"data\":";
  text += act::DumpJSON(e.Payload.data);
  text += "}}";
  return text;
}

act::Result<EnvelopeMessage> DecodeEnvelope(std::string_view text) {
  // Parsing without exceptions marks a syntax error as discarded.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return act::Fail(act::Error("invalid JSON"));
  if (!doc.is_object()) return act::Fail(act::Errorf("json: cannot unmarshal {} into envelope", doc.type_name()));
  EnvelopeMessage e;
  for (auto [key, field] : {std::pair{"id", &e.ID}, {"channel", &e.Channel}, {"session_id", &e.SessionID},
                            {"from", &e.From}, {"from_username", &e.FromUsername}}) {
    if (auto st = ReadString(doc, key, *field); !st) return act::Fail(st.error());
  }
  // A missing or null "to" leaves has_to false; an empty array sets it with no entries.
  if (auto it = doc.find("to"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return act::Fail(act::Errorf("json: cannot unmarshal {} into field to", it->type_name()));
    for (const auto& v : *it) {
      if (!v.is_string()) return act::Fail(act::Errorf("json: cannot unmarshal {} into field to of type string", v.type_name()));
      e.To.push_back(v.get<std::string>());
    }
    e.has_to = true;
  }
  if (auto it = doc.find("unix_millis"); it != doc.end() && !it->is_null()) {
    // Only JSON integers pass: 1.5 or "123" fails.
    if (!it->is_number_integer()) return act::Fail(act::Errorf("json: cannot unmarshal {} into field unix_millis of type int64", it->type_name()));
    e.UnixMillis = it->get<std::int64_t>();
  }
  if (auto it = doc.find("payload"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return act::Fail(act::Errorf("json: cannot unmarshal {} into field payload", it->type_name()));
    if (auto st = ReadString(*it, "type", e.Payload.type); !st) return act::Fail(st.error());
    // data is kept as raw JSON of any type, null included.
    if (auto d = it->find("data"); d != it->end()) e.Payload.data = *d;
  }
  return e;
}

// Example: "#general" gives {"type":"join","channel":"general"}; only one leading '#' is removed.
std::string JoinMessage(std::string_view channel) {
  if (channel.starts_with('#')) channel.remove_prefix(1);
  ordered out = ordered::object();
  out["type"] = "join";
  out["channel"] = std::string(channel);
  return act::DumpJSON(out);
}

// Only invalid JSON or a non-object fails; a missing or non-string participant_id, or missing
// data, gives an empty string.
act::Result<std::string> ParseConnectedEvent(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return act::Fail(act::Error("invalid JSON"));
  if (!doc.is_object()) return act::Fail(act::Errorf("json: cannot unmarshal {} into object", doc.type_name()));
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return std::string();
  auto id = data->find("participant_id");
  if (id == data->end() || !id->is_string()) return std::string();
  return id->get<std::string>();
}

// Fixes the version nibble to 4 and the top variant bits to 10. Hyphens before bytes 4, 6, 8 and
// 10 give the 8-4-4-4-12 layout of 36 characters. A failure of the random source stops the program
// through Assert.
std::string generateUUID() {
  unsigned char b[16];
  act::Assert(RAND_bytes(b, sizeof b) == 1, "failed to read random bytes for UUID");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

// Milliseconds since the Unix epoch by the system clock, so it can jump when the clock is set.
std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace hub
