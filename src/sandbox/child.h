// The sandbox child: what the program becomes when RunContext re-executes it.
//
// Every program that can host the sandbox tool calls, first thing in main:
//   if (sandbox::ChildRequested()) sandbox::RunChild();
//
// The child builds a private root in the run's temporary directory (a tmpfs
// holding only bind mounts of the configured paths, read-only unless
// writable, the basic devices, a fresh /proc, a private /tmp and a private
// home when asked), switches to it with pivot_root, starts a new session,
// sets no_new_privs and the parent-death signal, restricts file access with
// Landlock at the best ABI the kernel offers, closes inherited descriptors,
// and runs the command through the configured shell (/bin/sh -c by default)
// with exactly the configured environment, in the first read-write-execute
// path as working directory, without capabilities. As PID 1 of its namespace
// it reaps everything, kills what the command left behind when the command
// ends, and reports the command's status on the status pipe.
#pragma once

namespace sandbox {

// True when the three sandbox variables are all present.
bool ChildRequested();

// Acts as the sandbox child; never returns.
[[noreturn]] void RunChild();

}  // namespace sandbox
