// Whether a run failed because the kernel refuses unprivileged user
// namespaces here (the only reason the sandbox tests skip).
#pragma once

#include <string>

#include "act/error.h"

inline bool NamespacesRefused(const act::Status& st) {
  if (st) return false;
  const std::string& t = st.error().text();
  return t.starts_with("start sandbox child:") || t.find("/uid_map:") != std::string::npos ||
         t.find("/gid_map:") != std::string::npos || t.find("/setgroups:") != std::string::npos;
}
