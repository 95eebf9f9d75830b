// The hub's wire format: envelopes of chat traffic, the join message, the
// connected event, and the identifiers the agent stamps on what it sends.
//
// Thread-safety: pure functions; generateUUID may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "act/error.h"

namespace hub {

// The content of an envelope: a message type and any JSON value.
struct MessagePayload {
  std::string type;
  nlohmann::json data;  // null when absent
};

// One message of chat traffic. JSON keys, in this order: id, channel,
// session_id (left out when empty), from, from_username (left out when
// empty), to (null when absent), unix_millis, payload.
struct EnvelopeMessage {
  std::string ID;
  std::string Channel;
  std::string SessionID;
  std::string From;
  std::string FromUsername;
  std::vector<std::string> To;
  bool has_to = false;  // false: "to" is written as null (and was absent or null when read)
  std::int64_t UnixMillis = 0;
  MessagePayload Payload;
};

// The JSON text of an envelope (HTML-safe escaping, keys in wire order).
std::string EncodeEnvelope(const EnvelopeMessage& envelope);

// Reads an envelope. Unknown keys are ignored and missing ones read as empty;
// a text that is not a JSON object, or a key holding a value of the wrong
// type, is an error.
act::Result<EnvelopeMessage> DecodeEnvelope(std::string_view text);

// {"type":"join","channel":<channel less one leading "#">}
std::string JoinMessage(std::string_view channel);

// The participant ID of a connected event: `data.participant_id` when `data`
// is an object holding a string there, empty otherwise. Errors when the text
// is not a JSON object.
act::Result<std::string> ParseConnectedEvent(std::string_view text);

// A new random version-4 UUID, 36 lower-case characters. The bytes come from
// the system's secure random source; its failure is raised.
std::string generateUUID();

// Milliseconds since 1970-01-01 UTC.
std::int64_t NowMillis();

}  // namespace hub
