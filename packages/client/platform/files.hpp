#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "packages/client/errors/errors.hpp"

namespace vantorel::platform {

// Full path of the running executable. On Windows the path as the file system
// resolves it: through a mapped or substituted drive or a symbolic link the
// launch path may name a place that other accounts cannot reach.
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
// is left untouched. On Windows the new directories get the agent's own
// protected access list (full control for LocalSystem, the Administrators and
// the process's account, read for Users) instead of the folder's, and the
// Administrators own them where the process may make them owner; an existing
// `path` that none of those three accounts owns is refused.
errors::Error CreateDirectories(const std::string& path, unsigned mode);

// Opens an existing file for reading and gives its descriptor (the C
// runtime's on Windows). On Windows the file is shared for reading, writing
// and deletion, so that a reader never keeps ReplaceFile or RenameFile from
// replacing it.
errors::Result<int> OpenForReading(const std::string& path);

#ifdef _WIN32
// `path` as the file system resolves it, as ExecutablePath gives the
// executable's: a mapped or substituted drive, or a symbolic link on the way,
// is replaced by what it stands for. `path` itself when it cannot be resolved
// (it does not exist, or the file system gives no name).
std::string FinalPath(const std::string& path);

// Whether the agent may keep its files in the existing directory `path`,
// which the account `ownerSid` (a SID in text form) owns: only when that is
// LocalSystem, the Administrators or the process's own account. Anyone else
// who owns it (a user who created it first) can change what it holds.
errors::Error CheckDirectoryOwner(const std::string& path, const std::string& ownerSid);
#endif

// The whole content of a file.
errors::Result<std::string> ReadFile(const std::string& path);

// Replaces the file's content atomically: the data goes to a temporary file
// in the same directory, which then takes the file's name, so a reader never
// sees a partial file. The new file gets `mode` (less the process's
// file-creation mask).
errors::Error ReplaceFile(const std::string& path, std::string_view data, unsigned mode);

// Gives the file `from` the name `to` in one step, replacing a file of that
// name; the file keeps its content and permissions. On Windows, while another
// process holds the file to be replaced open without delete sharing (a virus
// scanner, a backup), this and ReplaceFile retry for about five seconds.
errors::Error RenameFile(const std::string& from, const std::string& to);

// Makes the retries of ReplaceFile and RenameFile call `pause` instead of
// sleeping (empty: sleep again), so that tests need not wait. Windows only.
void SetRetryPauseForTesting(std::function<void(std::chrono::milliseconds)> pause);

// Removes the file at `path`; a missing file is no error.
errors::Error RemoveFile(const std::string& path);

// Whether a file or directory exists at `path`.
bool PathExists(const std::string& path);

// "op path: reason" for the last system error, as the agent reports file
// failures.
errors::Error SystemError(std::string_view op, std::string_view path, int code);

}  // namespace vantorel::platform
