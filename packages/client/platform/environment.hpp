#pragma once

#include <initializer_list>
#include <optional>
#include <string>

namespace vantorel::platform {

// The value of the environment variable `name` (an ASCII name) as UTF-8, or
// nullopt when it is not set. On Windows it is read from the process's UTF-16
// environment: the narrow copy that getenv reads holds the ANSI code page's
// rendering, which loses every character outside that code page. Reads the
// environment as it is now; safe from any task while none changes it.
std::optional<std::string> LookupEnv(const std::string& name);

// The value of the first of `names` that is set and not empty, else "".
std::string FirstEnv(std::initializer_list<const char*> names);

}  // namespace vantorel::platform
