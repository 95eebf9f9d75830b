// One JSON POST to the embeddings endpoint.
//
// Thread-safety: reentrant; each call uses its own transfer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "act/error.h"

namespace embedding {

// The error code of a request that could not be built (bad URL and the
// like): such a request is not worth a retry.
inline constexpr std::string_view kBadRequest = "bad_request";

struct HttpReply {
  long status = 0;
  std::string body;
};

// POSTs `body` with "Content-Type: application/json" and "Authorization:
// Bearer <api_key>", bounded by `timeout` overall. Any status is a reply;
// a network failure is an error.
act::Result<HttpReply> PostJSON(const std::string& url, const std::string& api_key, const std::string& body,
                                std::chrono::milliseconds timeout);

}  // namespace embedding
