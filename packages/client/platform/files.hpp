#pragma once

#include <string>
#include <string_view>

#include "packages/client/errors/errors.hpp"

namespace vantorel::platform {

// Full path of the running executable.
errors::Result<std::string> ExecutablePath();
// Makes ExecutablePath() answer `path` (empty: the real path again), so that
// tests can place the agent's files in a directory of their own.
void SetExecutablePathForTesting(std::string path);

// The path's directory part: everything before the last separator ("/" for a
// file in the root). An empty path gives ".".
std::string DirName(std::string_view path);
// `directory` and `name` joined with the platform's separator.
std::string JoinPath(std::string_view directory, std::string_view name);

// Creates `path` and its missing parents with `mode`; an existing directory
// is left untouched.
errors::Error CreateDirectories(const std::string& path, unsigned mode);

// The whole content of a file.
errors::Result<std::string> ReadFile(const std::string& path);

// Replaces the file's content atomically: the data goes to a temporary file
// in the same directory, which then takes the file's name, so a reader never
// sees a partial file. The new file gets `mode` (less the process's
// file-creation mask).
errors::Error ReplaceFile(const std::string& path, std::string_view data, unsigned mode);

// Gives the file `from` the name `to` in one step, replacing a file of that
// name; the file keeps its content and permissions.
errors::Error RenameFile(const std::string& from, const std::string& to);

// Removes the file at `path`; a missing file is no error.
errors::Error RemoveFile(const std::string& path);

// Whether a file or directory exists at `path`.
bool PathExists(const std::string& path);

// "op path: reason" for the last system error, as the agent reports file
// failures.
errors::Error SystemError(std::string_view op, std::string_view path, int code);

}  // namespace vantorel::platform
