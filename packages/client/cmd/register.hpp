#pragma once

namespace vantorel::cmd {

// The register command: asks for the registration URL (a terminal form, or a
// plain line prompt when TERM is "dumb"), registers, and logs the outcome.
// Any failure ends the process with status 1.
void RegisterClient();

}  // namespace vantorel::cmd
